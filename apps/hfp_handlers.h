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

// Sends the call-waiting switch held back for the connection (after the
// connection's own set-up commands).
void hfp_chld_support_connected();
// Forgets a held-back call-waiting switch. Lock held.
void hfp_chld_support_clear_locked();
// The call-list queries and their delayed checks.
void hfp_query_clcc_delay(int seconds);
void hfp_query_clip_delay(int seconds);
// A call-list entry taken as the only call: its number becomes the call's
// and the call is reported by its state.
void hfp_clcc_single_call(uint8_t index, const char *number);

// ---- apps/hfp_at_result.cpp ----------------------------------------------
void handleHfAtCmdInd(void *prim);            // HfAtCmdInd
// The result-line tokenizer and its two helpers.
int HfMatchAtChar(char ch, const char **cursor, int *count);
int HfGetAtNumber(const char **cursor, uint8_t *value, int *count);
int HfGetAtToken(const char *text, const char **pos, uint8_t *first, uint8_t *second, int *count);
void sendAudioCodec(int codec);

// ---- apps/hfp_call_control.cpp -------------------------------------------
// Forgets the timers and the last hang-up of a previous task run. Lock held.
void hfp_call_control_init_locked();
// 1 done, 255 refused.
int hfp_Answer();
int hfp_AutoAnswerStart();
void hfp_hangup_query_delay(int seconds);
void hfp_hangupother_query_delay(int seconds);
// The hang-up sent again 1 s after audio came up while one was outstanding.
void hfp_reject_process(uint16_t arg, void *ptr);
// Cancels the hold-and-accept retry. Lock held.
void hfp_cancel_hold_retry_locked();

// ---- apps/hfp_threeway.cpp -----------------------------------------------
// Resolves the second call from the flags; also the callback of its timer
// (argument 1 for the cancellable one, 0 otherwise).
void OtherCallFunc(uint16_t arg, void *ptr);
void handle_otherCall_clcc(uint16_t arg, void *ptr);
// Cancels the second-call timers (OtherCallFunc, handle_otherCall_clcc).
// Lock held.
void hfp_threeway_cancel_timers_locked();
// Forgets the timers and flags of a previous task run. Lock held.
void hfp_threeway_init_locked();
void hfp_other_call_cancel_locked();
void hfp_other_call_arm_locked(uint32_t delayUs);
void hfp_other_clcc_cancel_locked();
int hfp_other_clcc_armed_locked();
// The "callheld" indicator.
void hfp_callheld(uint8_t value);
// A call-list entry with a number while a second call exists; `number` is
// the entry's (HFP_CALL_NUMBER_SIZE bytes) and may be exchanged.
void clcc_OtherCallFunc(uint8_t index, uint8_t status, char *number);

// ---- apps/hfp_conn.cpp ---------------------------------------------------
void handle_hfp_ServiceConnectInd(void *prim); // HfServiceConnectInd
void handle_hfp_DisconnectInd(void *prim);     // HfDisconnectInd
void handle_hfp_StatusInd(void *prim);         // HfStatusInd
