// Shared steps of the RFCOMM channel side's files (cm_rfc_*.cpp).
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_acl_record.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"

// Service-lock owner while an incoming multiplexer start or DLC is handled
// (no request type is behind it).
#define CM_RFC_LOCK_ACCEPT 0xF007u

// What the link-policy write of a connect or accept is followed by.
enum : uint8_t {
    CM_RFC_POLICY_NONE = 0,
    CM_RFC_POLICY_ACCEPT_END = 1,   // the accept ends with result 0
    CM_RFC_POLICY_CONNECTED = 2,    // the connect ends (after its DLC came up)
    CM_RFC_POLICY_CONNECT_END = 3,  // the connect ends (failure with other links up)
    CM_RFC_POLICY_RELEASE_END = 4,  // the own release ends (links stay on the ACL)
};

// The working bytes of the running connect beside rfcConnectAddr.
inline uint8_t &cmRfcResult(CmData *cm) { return cm->rfcConnectBytes[0]; }
inline uint8_t &cmRfcCause(CmData *cm) { return cm->rfcConnectBytes[1]; }
inline uint8_t &cmRfcCauseKind(CmData *cm) { return cm->rfcConnectBytes[2]; }
void cmRfcCauseSet(CmData *cm, uint8_t cause);

// The RFCOMM side of an ACL record: the multiplexer id in the low byte of
// rfcValue and the server channel of a DLC being set up in the high byte,
// both 0xFF none; rfcTimer is the multiplexer close timer.
inline uint8_t cmAclRfcMux(const CmAclRecord *r) { return (uint8_t)(r->rfcValue & 0xFF); }
inline uint8_t cmAclRfcDlc(const CmAclRecord *r) { return (uint8_t)(r->rfcValue >> 8); }
inline void cmAclRfcMuxSet(CmAclRecord *r, uint8_t mux) { r->rfcValue = (uint16_t)((r->rfcValue & 0xFF00) | mux); }
inline void cmAclRfcDlcSet(CmAclRecord *r, uint8_t ch) { r->rfcValue = (uint16_t)((r->rfcValue & 0x00FF) | (ch << 8)); }
CmAclRecord *cmRfcAclByMux(CmData *cm, uint8_t mux);
// Drops the record's multiplexer close timer.
void cmRfcMuxTimerDrop(CmAclRecord *r);
// An outgoing connect of the record's device waiting for its multiplexer to
// close takes it over instead (parameter negotiation); false when none waits.
bool cmRfcCloseWaiterTakes(CmData *cm, CmAclRecord *r);
// The multiplexer is no longer used by a slot: closed now, or 1 s later
// when a DLC is still being set up on it.
void cmRfcMuxUnused(CmData *cm, uint8_t mux);

// Answers.
void cmRfcRegisterCfmSend(QueueId queue, uint8_t channel, uint8_t result);
void cmRfcConnectAbleCfmSend(const theLogicalLink *slot, uint8_t result, uint16_t cause, uint8_t kind);
void cmRfcDisconnectIndSend(const theLogicalLink *slot, uint8_t result, uint16_t cause, uint8_t kind);
void cmRfcConnectCfmSend(QueueId queue, const BdAddr *addr, uint8_t result, uint8_t linkId, uint8_t channel,
                         uint16_t frame, uint8_t portGiven, const RfcPortParams *port, uint16_t cause, uint8_t kind);
void cmRfcIncomingIndSend(QueueId queue, const BdAddr *addr);
void cmRfcScDeregister(uint8_t channel);
void cmRfcUnregisterReqSend(uint8_t channel);
// The link-policy working copy from the defaults.
void cmRfcPolicyCopy(const CmData *cm, theLogicalLink *slot);
// Connected RFCOMM, L2CAP and BNEP links to the address.
int cmRfcLinkCount(const CmData *cm, const BdAddr *addr);

// Accept side (cm_rfc_accept.cpp).
void cmRfcStartInd(CmData *cm);
void cmRfcStartCompleteInd(CmData *cm);
void cmRfcParnegInd(CmData *cm);
void cmRfcEstablishInd(CmData *cm);
void cmRfcRegisterCfm(CmData *cm);
void cmRfcAcceptEnd(CmData *cm, theLogicalLink *slot, uint8_t result);
void cmRfcConnectAbleEnd(CmData *cm, theLogicalLink *slot, uint8_t result, uint16_t cause);
void cmRfcAcceptStartDone(CmData *cm);
void cmRfcExpiriesRun(CmData *cm);
void cmCancelConnectAbleReqHandler(CmData *cm); // 77

// Outgoing side (cm_rfc_connect.cpp).
void cmRfcStartCfm(CmData *cm);
void cmRfcParnegCfm(CmData *cm);
void cmRfcEstablishCfm(CmData *cm);
// A port negotiation confirm of the running connect; false when it is not.
bool cmRfcPortnegCfm(CmData *cm);
void cmRfcMuxStep(CmData *cm, theLogicalLink *slot);
void cmRfcParnegStep(CmData *cm, theLogicalLink *slot);
// Ends the running connect with the result code (step "ending a connect").
void cmRfcConnectEnd(CmData *cm, uint8_t result);
void cmRfcConnectFinish(CmData *cm);
bool cmRfcConnectRunning(const CmData *cm);

// Release side (cm_rfc_release.cpp).
void cmRfcReleaseInd(CmData *cm);
void cmRfcCloseInd(CmData *cm);
// The own release whose end waited for the device's link policy: pending
// mode wishes asked again, the SCO table entry freed, the stored result
// and cause reported, the multiplexer closed when no slot is left on it.
void cmRfcReleaseFinish(CmData *cm, theLogicalLink *slot);

// Lower hooks until the low-power and link-policy sides are in place
// (cm_rfc_mode_policy_hooks.cpp).
void cmRfcModeChangeFirst(CmData *cm, theLogicalLink *slot);
void cmRfcLinkPolicyWrite(CmData *cm, const BdAddr *addr, uint8_t next);
// Remote RFCOMM server channel that an RFCOMM search of `queue` found for
// `handle` on `addr`; 0xFF when no kept search result names it (the
// search side's; cm_rfc_sdc_hook.cpp until it is in).
uint8_t cmSdcRemoteServerChannel(const CmData *cm, uint16_t queue, const BdAddr *addr, uint32_t handle);
// The 300 ms wait, then CM_SM_REPAIR_TIMER_IND with a new running id; the
// stop drops the wait and advances the id (cm_rfc_repair_timer.cpp until
// the ACL maintenance side's timer is in).
void cmRepairTimerStart(CmData *cm, const BdAddr *addr);
void cmRepairTimerStop(CmData *cm);
// The SCO side lets go of the slot's SCO link and its table entry
// (cm_rfc_sco_hook.cpp until the SCO side is in).
void cmRfcScoRelease(CmData *cm, theLogicalLink *slot);
