// CM_PRIM request layouts made by the builders, the SCO parameter list, and
// the helpers that free what a message owns. A builder allocates and fills a
// request and returns it; the caller posts it to cmQueue with class CM_PRIM.
// Pointers in a posted request belong to the connection manager.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_prim_types.h"
#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"
#include "stack/common/bd_addr.h"

#define CM_LOCAL_NAME_MAX 40
#define CM_IAC_LAP_GENERAL 0x9E8B33u
#define CM_IAC_LAP_LIMITED 0x9E8B00u

// ---- request layouts ----------------------------------------------------------

// Requests that carry only the requester's queue (23, 43, 114, 133, and the
// DM-side reads of the settings).
struct CmQueueReq {
    PrimType type;
    uint16_t queueId;
};

// Requests naming one peer (1, 22, 73, 138).
struct CmAddrReq {
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
};
typedef CmAddrReq CmReadRemoteNameReq;

struct CmChangeLocalNameReq {
    PrimType type;
    uint16_t queueId;
    char name[CM_LOCAL_NAME_MAX + 1];
};

struct CmRfcScoConnectReq {
    PrimType type;
    uint16_t queueId;
    uint8_t linkId;
    uint8_t serverChannel;
    uint8_t audio[2];
    uint16_t paramsLength; // used bytes of the list
    struct ScoParamEntry *params;
};

struct CmRfcScoAcceptConnectReq {
    PrimType type;
    uint16_t queueId;
    uint8_t linkId;
    uint8_t serverChannel;
    uint16_t accept1;
    uint16_t accept2;
    uint8_t accept3;
};

// 4 and 116.
struct CmRfcScoLinkReq {
    PrimType type;
    uint16_t queueId;
    uint8_t linkId;
    uint8_t serverChannel;
};

struct CmSetScanModeReq {
    PrimType type;
    uint16_t queueId;
    uint8_t inquiryScanOff; // non-zero: not discoverable
    uint8_t pageScanOff;    // non-zero: not connectable
};

struct CmWriteIacLapReq {
    PrimType type;
    uint16_t queueId;
    uint32_t lap;
};

struct CmRfcScoRenegotiateReq {
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint8_t audio[2];
};

struct CmWriteEirReq {
    PrimType type;
    uint16_t queueId;
    uint16_t options;
    uint8_t length;
    uint8_t *data; // copy of the manufacturer data, null when length is 0
};

struct CmRegisterReq {
    PrimType type;
    uint16_t queueId;
    uint32_t *uuids;
    uint8_t count;
};

struct CmConnectReq {
    PrimType type;
    uint16_t queueId;
    uint8_t localServerChannel;
    uint32_t serviceHandle;
    uint16_t maxFrameSize;
    uint8_t option;
    uint8_t portParamsGiven;
    RfcPortParams portParams;
    uint16_t security;
    BdAddr addr;
};

struct CmConnectAbleReq {
    PrimType type;
    uint16_t acceptTimeout; // seconds, 0 none
    uint16_t maxFrameSize;
    uint8_t serverChannel;
    uint16_t security;
    uint16_t queueId;
    uint32_t classBits;
    uint16_t serviceUuid;
};

struct CmCancelConnectAbleReq {
    PrimType type;
    uint8_t serverChannel;
    uint16_t queueId;
};

// 78 and 125.
struct CmRfcLinkReq {
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
};

struct CmRfcModeChangeReq {
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint8_t mode;
};

struct CmL2caRegisterReq {
    PrimType type;
    uint16_t queueId;
    uint16_t psm;
    uint32_t *uuids;
    uint8_t count;
};

struct CmL2caConnectReq {
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    uint16_t localPsm;
    uint16_t remotePsm;
    uint16_t mtu;
    uint16_t flush; // 0xFFFF
    uint16_t security;
    void *extra;    // owned; null from the builder
    uint8_t extraFlag;
};

struct CmL2caConnectAbleReq {
    PrimType type;
    uint16_t queueId;
    uint16_t psm;
    uint32_t classBits;
    uint16_t security;
    uint16_t mtu;
    uint16_t flush; // 0xFFFF
    uint16_t serviceUuid;
    void *extra;    // owned; null from the builder
    uint8_t extraFlag;
};

struct CmL2caPsmReq {
    PrimType type;
    uint16_t queueId;
    uint16_t psm;
};

struct CmL2caChannelReq {
    PrimType type;
    uint16_t cid;
};

struct CmL2caModeChangeReq {
    PrimType type;
    uint16_t cid;
    uint8_t mode;
};

struct CmBnepModeChangeReq {
    PrimType type;
    uint16_t linkId;
    uint8_t mode;
};

// 95 and 97: 32-bit UUIDs, or 16-byte UUIDs for 97.
struct CmSdcSearchReq {
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    void *uuids;
    uint8_t count;
};

// 99 and 100.
struct CmSdcRfcSearchReq {
    PrimType type;
    uint16_t queueId;
    uint8_t tag;
    BdAddr addr;
    void *uuids;
    uint8_t count;
};

struct CmSdcReleaseReq {
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    uint8_t tag;
};

struct CmSdsRegisterReq {
    PrimType type;
    uint16_t queueId;
    uint8_t *record;
    uint16_t length;
};

struct CmSdsUnregisterReq {
    PrimType type;
    uint16_t queueId;
    uint32_t handle;
};

// 111 and 112.
struct CmVendorCommandReq {
    PrimType type;
    uint16_t queueId;
    uint16_t *data;
    uint16_t length; // bytes
};

struct CmInquiryStartReq {
    PrimType type;
    uint16_t queueId;
    uint32_t lap;
    uint32_t reserved;
};

struct CmRfcScoAcceptPrepareReq {
    PrimType type;
    uint16_t queueId;
    uint8_t linkId;
    uint8_t serverChannel;
    uint16_t packetTypes;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSettings;
    uint8_t retxEffort;
};

struct CmL2caDataReq {
    PrimType type;
    uint16_t cid;
    uint16_t length;
    uint8_t *data;
};

struct CmDataReq {
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint16_t length;
    uint8_t *data;
};

struct CmControlReq {
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint8_t modemStatus;
    uint8_t breakValue;
};

struct CmPortnegRes {
    PrimType type;
    uint8_t link[2];
    RfcPortParams portParams;
};

struct CmSdcCancelSearchReq {
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    uint16_t searchType; // 95, 97 or 99
};

struct CmSdcAttrReq {
    PrimType type;
    uint16_t unused;
    uint32_t handle;
    uint16_t attribute;
    uint16_t maxBytes;
};

struct CmCancelConnectReq {
    PrimType type;
    uint16_t queueId;
    uint8_t localServerChannel;
    BdAddr addr;
    uint16_t cancelledType; // 75
};

struct CmL2caCancelConnectReq {
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    uint16_t psm;
};

struct CmAclDetachExtReq {
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    uint32_t flags;
};

// Requests without a builder whose owned pointers the connection manager
// frees when it drops them.
struct CmSdcSearchWithAttrsReq { // 96
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    void *list;
};

struct CmWriteLinkPolicySettingsReq { // 106
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    void *settings; // sniff set (four 16-bit words) or null
    void *extra;    // park set (four 16-bit words) or null
    uint8_t settingsGiven;
    uint16_t policy;
};

struct CmBnepRegisterReq { // 88
    PrimType type;
    uint16_t queueId;
    BdAddr localAddr;
    uint8_t role;
    uint8_t extension;
    uint32_t *uuids;
    uint8_t count;
};

struct CmBnepDataReq { // 128 and 129
    PrimType type;
    uint16_t connId; // 1: chosen by the destination
    uint16_t protocol;
    uint8_t dest[6];
    uint8_t src[6];
    uint16_t length;
    uint8_t *data;   // flat; BNEP's builder wraps it in one block
};

struct CmSmLinkKeyRequestRes { // 120
    PrimType type;
    BdAddr addr;
    uint8_t *key;
};

// The one-word restore and unlock requests (155-158) and the event
// indications that carry nothing more.
struct CmTypeOnly {
    PrimType type;
};

// ---- upstream messages made here ---------------------------------------------

// 0x8042 and 0x8043; the data passes to the receiver.
struct CmVendorCommandCfm {
    PrimType type;
    uint16_t *data;
    uint16_t length; // bytes
};

struct CmServiceUuidsInd {
    PrimType type;
    uint32_t *uuids;
    uint8_t count;
};

// Upstream messages that carry a buffer the receiver frees.
struct CmDataInd { // 0x8008; data is the indication's MsgBlock chain
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint16_t length;
    struct MsgBlock *data;
};

struct CmL2caDataInd { // 0x801C
    PrimType type;
    uint16_t cid;
    uint16_t length;
    uint8_t *data;
};

struct CmL2caConnectionlessDataInd { // 0x8057
    PrimType type;
    uint32_t psmAndLength;
    uint8_t *data;
};

struct CmSdcSearchInd { // 0x800E
    PrimType type;
    uint32_t uuid;
    uint32_t *handles;
    uint16_t count;
    uint8_t tag;
    BdAddr addr;
};

struct CmSdcSearchResultInd { // 0x8046
    PrimType type;
    uint8_t uuid[16];
    uint32_t *handles;
    uint16_t count;
    uint8_t tag;
    BdAddr addr;
};

struct CmSdcAttrCfm { // 0x8010
    PrimType type;
    uint16_t count;
    uint32_t *handles;
    uint16_t result;
    uint16_t sdcResult;
    uint16_t kind;
};

struct CmSdcRfcSearchInd { // 0x8012
    PrimType type;
    uint8_t *data;
    uint16_t length;
    uint8_t result;
    uint8_t tag;
    BdAddr addr;
    uint16_t sdcResult;
    uint8_t kind;
};

struct CmBnepDataInd { // 0x8026
    PrimType type;
    uint16_t connId;
    uint16_t protocol;
    uint8_t dest[6];
    uint8_t src[6];
    uint16_t length;
    uint8_t *data;
};

struct CmInquiryResultInd { // 0x802A
    PrimType type;
    BdAddr addr;
    uint32_t classOfDevice;
    uint8_t rssi; // 128 when the result carries none
    uint8_t eirLength;
    uint8_t *eir; // null with length 0
};

// ---- SCO parameter list -------------------------------------------------------

struct ScoParamEntry {
    uint32_t packetTypes;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSettings;
    uint8_t retxEffort;
};
static_assert(sizeof(ScoParamEntry) == 20, "SCO parameter entries are 20 bytes");

void cmScoParamListAlloc(ScoParamEntry **list, uint16_t *used, uint16_t *total, uint16_t n);
void cmScoParamListAdd(ScoParamEntry *list, uint16_t *used, uint32_t packetTypes, uint32_t txBandwidth,
                       uint32_t rxBandwidth, uint16_t maxLatency, uint16_t voiceSettings, uint8_t retxEffort);

// ---- builders -----------------------------------------------------------------

CmChangeLocalNameReq *cmBuildChangeLocalNameReq(uint16_t queue, const char *text);
CmReadRemoteNameReq *cmBuildReadRemoteNameReq(uint16_t queue, BdAddr addr);
CmRfcScoConnectReq *cmBuildRfcScoConnectReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel, uint8_t audio0,
                                            uint8_t audio1, uint16_t paramsLength, ScoParamEntry *params);
CmRfcScoAcceptConnectReq *cmBuildRfcScoAcceptConnectReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel,
                                                        uint16_t accept1, uint16_t accept2, uint8_t accept3);
CmRfcScoLinkReq *cmBuildRfcScoDisconnectReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel);
CmRfcScoLinkReq *cmBuildRfcScoAcceptCancelReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel);
CmQueueReq *cmBuildReadLocalBdAddrReq(uint16_t queue);
CmQueueReq *cmBuildReadLocalVersionReq(uint16_t queue);
CmQueueReq *cmBuildSdcCloseReq(uint16_t queue);
CmQueueReq *cmBuildInquiryCancelReq(uint16_t queue);
CmAddrReq *cmBuildRoleDiscoveryReq(uint16_t queue, BdAddr addr);
CmAddrReq *cmBuildReadRemoteFeaturesReq(uint16_t queue, BdAddr addr);
CmAddrReq *cmBuildCancelReadRemoteNameReq(uint16_t queue, BdAddr addr);
CmSetScanModeReq *cmBuildSetScanModeReq(uint16_t queue, uint8_t inquiryScanOff, uint8_t pageScanOff);
CmWriteIacLapReq *cmBuildWriteIacLapReq(uint16_t queue, uint32_t lap);
CmRfcScoRenegotiateReq *cmBuildRfcScoRenegotiateReq(uint8_t linkId, uint8_t serverChannel, uint8_t audio0,
                                                    uint8_t audio1);
// Stores length 0 and no pointer unless both a pointer and a length are given.
CmWriteEirReq *cmBuildWriteEirReq(uint16_t queue, uint16_t options, uint8_t length, const uint8_t *data);
CmRegisterReq *cmBuildRegisterReq(uint16_t queue, const uint32_t *uuids, uint8_t count);
CmConnectReq *cmBuildConnectReq(uint16_t queue, uint8_t localServerChannel, uint32_t serviceHandle,
                                uint16_t maxFrameSize, uint8_t option, const RfcPortParams *portParams,
                                uint16_t security, BdAddr addr);
CmConnectAbleReq *cmBuildConnectAbleReq(uint16_t queue, uint32_t classBits, uint16_t acceptTimeout,
                                        uint16_t maxFrameSize, uint8_t serverChannel, uint16_t security,
                                        uint16_t serviceUuid);
CmCancelConnectAbleReq *cmBuildCancelConnectAbleReq(uint16_t queue, uint8_t serverChannel);
CmRfcLinkReq *cmBuildReleaseReq(uint8_t linkId, uint8_t serverChannel);
CmRfcModeChangeReq *cmBuildRfcModeChangeReq(uint8_t linkId, uint8_t serverChannel, uint8_t mode);
CmL2caRegisterReq *cmBuildL2caRegisterReq(uint16_t queue, uint16_t psm, const uint32_t *uuids, uint8_t count);
CmL2caConnectReq *cmBuildL2caConnectReq(uint16_t queue, BdAddr addr, uint16_t localPsm, uint16_t remotePsm,
                                        uint16_t security);
CmL2caConnectAbleReq *cmBuildL2caConnectAbleReq(uint16_t queue, uint16_t psm, uint32_t classBits,
                                                uint16_t security, uint16_t serviceUuid);
CmL2caPsmReq *cmBuildL2caCancelConnectAbleReq(uint16_t queue, uint16_t psm);
CmL2caChannelReq *cmBuildL2caReleaseReq(uint16_t cid);
CmL2caModeChangeReq *cmBuildL2caModeChangeReq(uint16_t cid, uint8_t mode);
CmBnepModeChangeReq *cmBuildBnepModeChangeReq(uint16_t linkId, uint8_t mode);
CmSdcSearchReq *cmBuildSdcSearchReq(uint16_t queue, BdAddr addr, const uint32_t *uuids, uint8_t count);
CmSdcSearchReq *cmBuildSdcUuid128SearchReq(uint16_t queue, BdAddr addr, const uint8_t (*uuids)[16], uint8_t count);
CmSdcRfcSearchReq *cmBuildSdcRfcSearchReq(uint16_t queue, BdAddr addr, const uint32_t *uuids, uint8_t count,
                                          uint8_t tag);
CmSdcRfcSearchReq *cmBuildSdcUuid128RfcSearchReq(uint16_t queue, BdAddr addr, const uint8_t (*uuids)[16],
                                                 uint8_t count, uint8_t tag);
CmSdcReleaseReq *cmBuildSdcReleaseReq(uint16_t queue, BdAddr addr, uint8_t tag);
// The record passes to the request.
CmSdsRegisterReq *cmBuildSdsRegisterReq(uint16_t queue, uint8_t *record, uint16_t length);
CmSdsUnregisterReq *cmBuildSdsUnregisterReq(uint16_t queue, uint32_t handle);
// The command passes to the request; its second word is its length in words.
CmVendorCommandReq *cmBuildVendorCommandReq(uint16_t queue, uint16_t *command);
CmInquiryStartReq *cmBuildInquiryStartReq(uint16_t queue, uint32_t lap);
CmRfcScoAcceptPrepareReq *cmBuildRfcScoAcceptPrepareReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel,
                                                        uint16_t packetTypes, uint32_t txBandwidth,
                                                        uint32_t rxBandwidth, uint16_t maxLatency,
                                                        uint16_t voiceSettings, uint8_t retxEffort);
// The data passes to the request.
CmL2caDataReq *cmBuildL2caDataReq(uint16_t cid, uint16_t length, uint8_t *data);
CmDataReq *cmBuildDataReq(uint8_t linkId, uint8_t serverChannel, uint16_t length, uint8_t *data);
CmRfcLinkReq *cmBuildDataRes(uint8_t linkId, uint8_t serverChannel);
CmControlReq *cmBuildControlReq(uint8_t linkId, uint8_t serverChannel, uint8_t modemStatus, uint8_t breakValue);
CmPortnegRes *cmBuildPortnegRes(uint8_t link0, uint8_t link1, const RfcPortParams *portParams);
CmSdcCancelSearchReq *cmBuildSdcCancelSearchReq(uint16_t queue, BdAddr addr);
CmSdcCancelSearchReq *cmBuildSdcCancelUuid128SearchReq(uint16_t queue, BdAddr addr);
CmSdcCancelSearchReq *cmBuildSdcCancelRfcSearchReq(uint16_t queue, BdAddr addr);
CmSdcAttrReq *cmBuildSdcAttrReq(uint32_t handle, uint16_t attribute, uint16_t maxBytes);
CmCancelConnectReq *cmBuildCancelConnectReq(uint16_t queue, uint8_t localServerChannel, BdAddr addr);
CmL2caCancelConnectReq *cmBuildL2caCancelConnectReq(uint16_t queue, BdAddr addr, uint16_t psm);
CmAclDetachExtReq *cmBuildAclDetachExtReq(uint16_t queue, BdAddr addr, uint32_t flags);

// ---- senders and freeing -----------------------------------------------------

// Posts CM_SERVICE_UUIDS_IND to sdQueue; the list passes to the receiver.
void cmServiceUuidsIndSend(uint32_t *uuids, uint8_t count);

// Frees the buffer an upstream CM_PRIM message points to (class CM_PRIM
// only); the message itself stays with the caller.
void cmFreeUpstreamPrim(MsgClass cls, void *payload);

// Frees the buffers a CM_PRIM request owns, and the request itself.
void cmFreeDownPrim(void *payload);
