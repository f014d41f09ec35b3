// The A2DP and AVRCP application without an instance: nothing is connected
// or streaming, and every music request is dropped.
#include "apps/a2dp_app.h"

#include "core/dovra_log.h"
#include "core/service_main.h"
#include "drivers/scheduler/sched.h"

uint16_t a2dpAppQueue = 0xFFFF;
SongInfo song_info = {};
PlayStatusInfo play_status_info = {};

// Delay between the AV activation and the application start-up sequence.
static const uint32_t INIT_STATE_DELAY_US = 1000000;
static bool s_initStateArmed = false;

int a2dp_IsConnected()
{
    return 0;
}

int get_streaming()
{
    return 0;
}

void avrcp_GetPlayStatus()
{
}

int a2dp_Connect(BdAddr addr)
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
    return 0;
}

void a2dp_Connect_Last()
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

int a2dp_Disconnect()
{
    return 0;
}

void a2dp_Play()
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

void a2dp_Pause()
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

void a2dp_Next()
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

void a2dp_Last()
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

void a2dp_GetInfo()
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

void a2dp_MusicBackground()
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

void a2dp_MusicNormal()
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

void a2dp_SetMusicVol(int percent)
{
    DLOGD("%s a2dpAppInst == NULL\n", __func__);
}

void a2dp_KillFilters()
{
}

void handleAvActivateCfm(uint16_t result)
{
    if (result != 0) {
        DLOGE("%s error: AV activate failed (%u)\n", __func__, result);
        return;
    }
    if (s_initStateArmed)
        return;
    s_initStateArmed = true;
    sched_add_timer(INIT_STATE_DELAY_US, init_state_timer_cb, 0, nullptr);
}
