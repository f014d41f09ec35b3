// Synchronous links on the profile links: the SCO table, the parameter-set
// walk of a set-up, the vendor step before it, the requests of the
// profiles and the device manager's synchronous-connection events.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "stack/dm/dm_prim.h"

#define CM_SCO_HANDLE_ARMED 0xFFFEu
#define CM_SCO_TABLE_FREE 0xFFFFu
#define CM_SCO_TABLE_RESERVED 0xFFFEu
#define CM_SCO_NO_INDEX 255u
#define CM_SCO_NO_SLOT 0xFFu
#define CM_SCO_VARIANTS_MAX 10

// Results of the set-up that come from the CM itself.
#define CM_SCO_VENDOR_FAILED 9u
#define CM_SCO_DISALLOWED 20u
#define CM_SCO_NOT_ARMABLE 69u
#define CM_SCO_NO_LINK 24u

// Kinds of the vendor step's sequence word: the set-up of an RFCOMM or an
// L2CAP link, or the answer to an offer.
enum : uint8_t { CM_SCO_KIND_RFC = 0, CM_SCO_KIND_L2CA = 1, CM_SCO_KIND_OFFER = 2 };

// ---- requests of the profiles (L2CAP twins of the RFCOMM ones) ------------------

struct CmL2caScoConnectReq { // 5
    PrimType type;
    uint16_t queueId;
    uint16_t cid;
    uint8_t audio[2];      // SCO table index; another entry allowed
    uint16_t paramsLength; // used bytes of the list
    struct ScoParamEntry *params;
};
struct CmL2caScoAcceptConnectReq { // 6
    PrimType type;
    uint16_t queueId;
    uint16_t cid;
    uint16_t accept1;
    uint16_t accept2;
    uint8_t accept3;
};
struct CmL2caScoLinkReq { // 7 and 118
    PrimType type;
    uint16_t queueId;
    uint16_t cid;
};
struct CmL2caScoAcceptPrepareReq { // 117
    PrimType type;
    uint16_t queueId;
    uint16_t cid;
    uint16_t packetTypes;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSettings;
    uint8_t retxEffort;
};
struct CmL2caScoRenegotiateReq { // 55
    PrimType type;
    uint16_t cid;
    uint8_t audio[2];
};

// ---- upstream -----------------------------------------------------------------

// Link parameters the confirms copy from the synchronous-connection event.
struct CmScoLinkParams {
    uint8_t linkType;
    uint8_t txInterval;
    uint8_t retxWindow;
    uint16_t rxPacketLength;
    uint16_t txPacketLength;
    uint8_t airMode;
};

struct CmRfcScoConnectCfm { // 0x8005 and 0x8007
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint8_t result;
    CmScoLinkParams link;
    uint16_t handle;
    uint8_t index;
    uint16_t hciStatus;
    uint8_t kind;
};
struct CmL2caScoConnectCfm { // 0x801E and 0x801F
    PrimType type;
    uint16_t cid;
    uint8_t result;
    CmScoLinkParams link;
    uint16_t handle;
    uint8_t index;
    uint16_t hciStatus;
    uint8_t kind;
};
struct CmRfcScoDisconnectInd { // 0x8006
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint8_t result;
    uint16_t handle;
    uint16_t reason;
    uint8_t kind;
};
struct CmL2caScoDisconnectInd { // 0x8020
    PrimType type;
    uint16_t cid;
    uint8_t result;
    uint16_t handle;
    uint16_t reason;
    uint8_t kind;
};
struct CmRfcScoStatusInd { // 0x804D and 0x804E
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint16_t status;
    uint16_t handle;
};
struct CmL2caScoStatusInd { // 0x804F and 0x8050
    PrimType type;
    uint16_t cid;
    uint16_t status;
    uint16_t handle;
};
struct CmRfcScoRenegotiateInd { // 0x805F
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
};
struct CmL2caScoRenegotiateInd { // 0x8060
    PrimType type;
    uint16_t cid;
};

// ---- parameter sets -------------------------------------------------------------

struct CmScoVariantSet {
    uint16_t variants[CM_SCO_VARIANTS_MAX];
    uint8_t count;
    uint8_t next;          // the variant being tried
    ScoParamEntry entry;
};
struct CmScoVariantList {
    uint16_t count;
    uint16_t current;      // the set being tried
    CmScoVariantSet *sets;   // count of them
};

// Frees the slot's earlier list, makes one set per usable request entry
// (the request list is freed) and returns the number of sets.
uint16_t cmScoVariantListBuild(CmData *cm, ScoParamEntry *list, uint16_t usedLength, const BdAddr *addr,
                               CmScoVariantList **out);
// The set's entry with the variant as its packet types; false when none is left.
bool cmScoCurrentVariant(const CmScoVariantList *list, ScoParamEntry *out);
bool cmScoNextVariant(CmScoVariantList *list, ScoParamEntry *out);
// Advances until the current variant is a plain SCO type; false when none is.
bool cmScoSkipToPlainSco(CmScoVariantList *list);
void cmScoVariantListFree(CmScoVariantList **list);

// ---- the SCO table and the set-up ---------------------------------------------------

// Index 1 to 4 of the first free entry, or CM_SCO_NO_INDEX.
uint8_t cmScoTableFirstFree(const CmData *cm);
// The entry a request's (index, allow-another) choose: 0 none, 1 to 4, or
// CM_SCO_NO_INDEX when the choice is refused.
uint8_t cmScoTableChoose(const CmData *cm, uint8_t index, uint8_t allowAnother);
void cmScoTableFree(CmData *cm, uint8_t index);
void cmScoVendorStep(uint8_t kind, uint8_t index);
// The vendor step's answer (words of the command as it came back).
void cmScoVendorCfm(CmData *cm, const uint8_t *data, uint16_t length);
// Initial values of the SCO and link-policy state.
void cmScoVarsInit(CmData *cm);
// Frees the parameter sets the slots still hold.
void cmScoDeinit(CmData *cm);
// Whether a connected link of the device is armed to accept an offered SCO:
// the device manager then leaves the offer to the CM.
bool cmScoOfferArmed(const BdAddr *addr);
// The set-up of the running slot with its current variant.
void cmScoSetupStart(CmData *cm);

// The CM's own release of an SCO link (reason 19 for a link nobody waits
// for, 0x13 for a profile's request); when it was sent under the DM lock,
// the lock is released once the link is gone.
void cmScoOwnDisconnect(CmData *cm, uint16_t handle, uint8_t reason);
// A channel's own release after its mode change: with an SCO link up the
// link goes first (reason 19) and keeps the DM lock until it is gone, when
// the SCO side carries the channel's release on; false without one.
bool cmScoReleaseFirst(CmData *cm, const CmScoLink &sco);

// A link slot being freed: its SCO table entry and parameter sets go and
// its SCO state returns to none (the link itself is not touched).
void cmScoLinkClear(CmData *cm, CmScoLink *sco);

// ---- slot views over the RFCOMM and L2CAP link slots -----------------------------------

struct CmScoSlot {
    uint8_t kind;          // CM_SCO_KIND_RFC or CM_SCO_KIND_L2CA
    uint8_t index;         // slot index
    uint32_t *state;
    uint16_t owner;
    BdAddr *addr;
    CmScoLink *sco;
    uint8_t linkId;
    uint8_t serverChannel;
    uint16_t cid;
};
bool cmScoSlotAt(CmData *cm, uint8_t kind, uint8_t index, CmScoSlot *out);
bool cmScoSlotConnected(const CmScoSlot &s);
// The slot holding the handle (RFCOMM first).
bool cmScoSlotByHandle(CmData *cm, uint16_t handle, CmScoSlot *out);

// Results of the device manager passed to the profile-link side.
void cmScoSetupResult(CmData *cm, CmScoSlot &s, const DmSyncConnectCfm *c);
void cmScoAcceptResult(CmData *cm, CmScoSlot &s, const DmSyncConnectCfm *c);
void cmScoGone(CmData *cm, CmScoSlot &s, uint16_t reason, bool failedOwnRelease, bool byPeer);
// Upstream answers for a slot.
void cmScoConnectCfmSend(const CmScoSlot &s, bool accept, uint8_t result, const DmSyncConnectCfm *c,
                         uint16_t handle, uint8_t index, uint16_t status);
void cmScoStatusSend(const CmScoSlot &s, bool connectInd, uint16_t status, uint16_t handle);

// Device-manager events.
void cmScoDmSyncConnectInd(CmData *cm);
void cmScoDmSyncConnectCfm(CmData *cm);
void cmScoDmSyncConnectCompleteInd(CmData *cm);
void cmScoDmSyncDisconnect(CmData *cm);
void cmScoDmSyncRenegotiate(CmData *cm);

// Request handlers.
void cmRfcScoConnectReqHandler(CmData *cm);       // 2
void cmRfcScoAcceptConnectReqHandler(CmData *cm); // 3
void cmRfcScoDisconnectReqHandler(CmData *cm);    // 4
void cmL2caScoConnectReqHandler(CmData *cm);      // 5
void cmL2caScoAcceptConnectReqHandler(CmData *cm); // 6
void cmL2caScoDisconnectReqHandler(CmData *cm);   // 7
void cmRfcScoRenegotiateReqHandler(CmData *cm);   // 54
void cmL2caScoRenegotiateReqHandler(CmData *cm);  // 55
void cmRfcScoAcceptPrepareReqHandler(CmData *cm); // 115
void cmRfcScoAcceptCancelReqHandler(CmData *cm);  // 116
void cmL2caScoAcceptPrepareReqHandler(CmData *cm); // 117
void cmL2caScoAcceptCancelReqHandler(CmData *cm); // 118
