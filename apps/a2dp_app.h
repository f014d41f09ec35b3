// A2DP sink and AVRCP controller application, as the service core sees it.
#pragma once

#include <cstdint>

#include "core/indications.h"
#include "stack/common/bd_addr.h"

extern uint16_t a2dpAppQueue;            // task 25; 0xFFFF until registered
extern SongInfo song_info;               // last element-attributes answer
extern PlayStatusInfo play_status_info;  // last play-status answer

// Task 25's entry points.
void StkA2dpInit(void **inst);
void StkA2dpDeinit(void **inst);
void StkA2dpHandler(void **inst);

int a2dp_IsConnected();
int get_streaming();                     // 0 stopped, 1 playing
void avrcp_GetPlayStatus();
int a2dp_Connect(BdAddr addr);           // 1 started, 0 not
void a2dp_Connect_Last();
int a2dp_Disconnect();                   // 1 started, 0 not connected
void a2dp_Play();
void a2dp_Pause();
void a2dp_Next();
void a2dp_Last();
void a2dp_GetInfo();
void a2dp_MusicBackground();
void a2dp_MusicNormal();
void a2dp_SetMusicVol(int percent);
void a2dp_KillFilters();

// The rule of the first good AV activation: on success (result 0) arms the
// start-up timer (init_state_timer_cb, 1 s), once per service start.
void handleAvActivateCfm(uint16_t result);
