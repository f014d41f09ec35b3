// The hands-free application's message handlers, one per HF_PRIM type that
// handleHfPrim dispatches (apps/hfp_dispatch.cpp), and the call-state
// operations they share. Each handler gets the payload of its type after
// the dispatch checked the connection index; the task frame frees the
// payload and every text it points to afterwards, so a handler keeps no
// pointer into it. The connection handlers live in apps/hfp_conn.cpp; the
// others in apps/hfp_indication.cpp (call state, audio, volumes, indicators,
// call lists), apps/hfp_at_result.cpp (result lines and phone models) and
// apps/hfp_threeway.cpp (second calls).
#pragma once

#include <cstdint>

#include "profiles/hf_prim.h"

// ---- apps/hfp_indication.cpp ---------------------------------------------
void handle_hfp_DeactivateCfm(void *prim);
void handle_hfp_AudioInd(void *prim);         // HfAudioInd
void handle_hfp_AudioExtInd(void *prim);      // HfAudioExtInd
void handle_hfp_SpeakerVolumeInd(void *prim); // HfVolumeInd
void handle_hfp_MicVolumeInd(void *prim);     // HfVolumeInd
void handle_hfp_RingInd(void *prim);          // HfRoleInd
void handle_hfp_CievInd(void *prim);          // HfCievInd
void handle_hfp_ChldSupportInd(void *prim);   // HfChldSupportInd
void handle_hfp_ClccInd(void *prim);          // HfClccInd
void handle_hfp_CnumInd(void *prim);          // HfCnumInd
void handle_hfp_BtrhInd(void *prim);          // HfBtrhInd
void handle_hfp_CmeErrorInd(void *prim);      // HfCmeErrorInd
void handle_hfp_CopsInd(void *prim);          // HfCopsInd
void handle_hfp_IncomingAudioInd(void *prim); // HfRoleInd
void HfSetC2CAudioCodecIndHandler(void *prim);          // HfSetC2CAudioCodecInd
void HfGetC2CAdpcmLocalSupportedIndHandler(void *prim); // HfResultInd
void handle_hfp_InbandRingInd(void *prim);    // HfInbandRingInd

// The SCO receive hook: until the voice path runs, every packet goes back
// to the controller with its data set to 0xFF; the packet stays the
// caller's.
int inComingScoSound(uint8_t *pkt);

// ---- apps/hfp_at_result.cpp ----------------------------------------------
void handleHfAtCmdInd(void *prim);            // HfAtCmdInd

// ---- apps/hfp_threeway.cpp -----------------------------------------------
// Clears the second-call state; also the callback of its timer.
void OtherCallFunc(uint16_t arg, void *ptr);
// Cancels the second-call timers (OtherCallFunc, handle_otherCall_clcc).
// Lock held.
void hfp_threeway_cancel_timers_locked();

// ---- apps/hfp_conn.cpp ---------------------------------------------------
void handle_hfp_ServiceConnectInd(void *prim); // HfServiceConnectInd
void handle_hfp_DisconnectInd(void *prim);     // HfDisconnectInd
void handle_hfp_StatusInd(void *prim);         // HfStatusInd
