// The hands-free manager's instance: the main record, one connection record
// per role (hands-free towards an audio gateway, headset towards a headset
// gateway) and each connection's AT transport. Scheduler thread only.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "profiles/hf_prim.h"
#include "profiles/hf_task.h"
#include "profiles/msg_save_queue.h"
#include "stack/common/bd_addr.h"

enum : uint8_t {
    HF_MAIN_INIT = 0,
    HF_MAIN_IDLE = 1,
    HF_MAIN_ACTIVATED = 2,
    HF_MAIN_DEACTIVATING = 3,
};

// Hands-free connection states.
enum : uint8_t {
    HF_ST_ACTIVATE = 0,
    HF_ST_SERVICE_SEARCH = 1,
    HF_ST_CONNECT = 2,
    HF_ST_CONNECTED = 3,
    HF_ST_LOW_POWER = 4,
};
#define HF_CONN_STATES 5

// Headset connection states.
enum : uint8_t {
    HS_ST_ACTIVATE = 0,
    HS_ST_CONNECTED_AUDIO = 1,
    HS_ST_CONNECT = 2,
    HS_ST_CONNECTED = 3,
    HS_ST_LOW_POWER = 4,
};

// Service-level set-up steps.
enum : uint32_t {
    HF_STEP_BRSF = 0,
    HF_STEP_CIND_TEST = 1,
    HF_STEP_CIND_READ = 2,
    HF_STEP_CMER = 3,
    HF_STEP_CHLD = 4,
    HF_STEP_FINISHING = 5,
    HF_STEP_COPS_SET = 6,
    HF_STEP_IDLE = 7,
};

enum : uint8_t {
    HF_ORIGIN_IN = 0,
    HF_ORIGIN_OUT = 2,
};

constexpr uint8_t HF_NONE8 = 0xFF;
constexpr uint16_t HF_NO_SCO = 0xFFFF;
constexpr uint8_t HF_RECORD_NONE_PENDING = 2;
constexpr uint8_t HF_SEARCH_TAG_INCOMING = 255; // the incoming connection's record reading
constexpr uint16_t HF_MAX_FRAME = 1012;
constexpr uint32_t HF_AG_FEATURES_DEFAULT = 9;
constexpr uint32_t HF_RX_BUFFER_MAX = 64u * 1024u;
constexpr uint32_t HF_BRSF_TIMEOUT_US = 2000000u;
constexpr uint16_t HF_ATTR_MAX_BYTES = 75;
constexpr uint8_t HF_UNREGISTER_TRIES = 3;

struct HfAtChannel {
    uint8_t ready;
    uint8_t okToSwallow;
    MsgSaveQueue pending;
    uint32_t rxLength;
    uint8_t *rxBuffer;
    uint16_t maxFrame;
};

struct HfConnection {
    uint8_t state;
    uint8_t link;
    uint8_t serverChannel;
    uint8_t linkMode;
    uint16_t scoHandle;
    uint32_t recordHandle;
    uint8_t recordRegistered;
    uint8_t roleDone;
    uint8_t codec;
    uint8_t disconnectRequested;
    uint8_t searchCancelled;
    BdAddr phoneAddr;
    uint32_t setupStep;
    uint32_t setupPhase;
    char *indicatorText;
    char agName[HF_SERVICE_NAME_MAX + 1];
    uint32_t agFeatures;
    uint8_t agNetwork;
    uint16_t attrRequested;
    uint8_t origin;
    uint32_t ownFeatures;
    uint16_t recordsFound;
    uint32_t agRecordHandle;
    HfAtChannel *atChannel;
    uint8_t audioBusy;
    uint8_t audioWanted;
    uint8_t disconnectReason;
    uint16_t agVersion;
    uint8_t audioOption1;
    uint8_t audioOption2;
    uint8_t incomingAnswered;
    TimerId brsfTimer;
    uint8_t acceptArmed;
    // Connection serial: a BRSF expiry counts only for the connection that armed it.
    uint16_t serial;
};

struct HsConnection {
    uint8_t state;
    uint8_t link;
    uint8_t serverChannel;
    uint8_t linkMode;
    uint32_t recordHandle;
    uint8_t recordRegistered;
    uint8_t roleDone;
    uint16_t scoHandle;
    uint8_t origin;
    uint8_t disconnectReason;
    uint8_t disconnectRequested;
    BdAddr phoneAddr;
    uint16_t recordsFound;
    uint32_t agRecordHandle;
    uint8_t remoteVolume;
    HfAtChannel *atChannel;
    uint8_t audioBusy;
    uint8_t audioWanted;
    uint8_t audioOption1;
    uint8_t audioOption2;
    uint8_t incomingAnswered;
    uint8_t acceptArmed;
};

struct HfInstance {
    uint16_t appQueue;
    uint8_t state;
    void *curMsg;
    MsgClass curClass;
    uint8_t restoreFlag;
    MsgSaveQueue saveQueue;
    uint8_t unregisterTries;
    HfConnection *hf;
    HsConnection *hs;
    BdAddr connectAddr;
    uint8_t connectSearching;
    uint8_t recordPending;
    uint8_t secondRecordWaiting;
    uint8_t stopAfterSearch;
    uint8_t cleanupPending;
    uint8_t extAudio;
    uint16_t incomingSecurity;
    uint16_t outgoingSecurity;
    uint16_t vendorSeq;
    uint8_t adpcmSupported;
    // The handler no longer owns curMsg (held back in saveQueue).
    uint8_t curKept;
    // Held-back messages still to replay in this restore round; one held
    // back again waits for the next round instead of coming round at once.
    uint32_t replayLeft;
    // The outgoing search whose phone connected in meanwhile: only closed.
    uint8_t searchAbandoned;
    uint16_t nextSerial;
};

// The clean-up message of CLASS_CLEANUP: type 0 and the sender's queue.
struct HfCleanupMsg {
    PrimType type;
    uint16_t queue;
};

// ---- task (hf_task.cpp) -------------------------------------------------------
void hfPostRestore(HfInstance *inst);
// Holds the current message back in saveQueue.
void hfSaveCurrent(HfInstance *inst);
void hfToCm(void *req);
void hfToApp(HfInstance *inst, void *msg);
// Frees a held message with what it points to.
void hfFreeHeld(MsgClass cls, void *payload);
void hfDrainQueue(MsgSaveQueue *queue);
void hfResetInstance(HfInstance *inst);

// ---- main machine (hf_main_sm.cpp) -------------------------------------------------
void hfMainRequest(HfInstance *inst, void *msg);
void hfMainCm(HfInstance *inst, void *msg);
void hfMainCleanup(HfInstance *inst);
void hfRegisterRecord(HfInstance *inst, uint8_t role);
void hfStartSecondRecord(HfInstance *inst);
void hfPostConnectAble(HfInstance *inst, uint8_t role);
void hfStopHs(HfInstance *inst);
void hfRoleStopped(HfInstance *inst, uint8_t role);
void hfVendorCfm(HfInstance *inst, void *msg);

// ---- AT transport (hf_at_send.cpp, hf_at_frame.cpp, hf_at_scan.cpp) -----------------------
HfAtChannel *hfRoleChannel(HfInstance *inst, uint8_t role);
void hfSendAtData(HfInstance *inst, uint16_t length, char *text, uint8_t role);
void hfSendAtText(HfInstance *inst, const char *text, uint8_t role);
void hfAtDataCfm(HfInstance *inst, uint8_t role);
void hfAtDataInd(HfInstance *inst, uint8_t role, void *msg);
void hfAtChannelReset(HfAtChannel *ch);
void hfAtResultScan(HfInstance *inst, uint8_t role, char *unit, uint16_t length);
// Passes a unit up raw; the text passes with it.
void hfPassUpRaw(HfInstance *inst, uint8_t role, char *unit, uint16_t length);

// ---- connection machines (hf_conn_sm.cpp, hf_setup.cpp, hf_audio.cpp, hf_hs_sm.cpp) ---
void hfConnReset(HfInstance *inst);
void hsConnReset(HfInstance *inst);
void hfConnRequest(HfInstance *inst, void *msg);
void hfConnCm(HfInstance *inst, void *msg);
void hsConnRequest(HfInstance *inst, void *msg);
void hsConnCm(HfInstance *inst, void *msg);
void hfRenegotiateInd(HfInstance *inst, uint8_t role, void *msg);
void hfOutgoingSearchStart(HfInstance *inst);
void hfAskAttribute(HfInstance *inst, uint16_t attribute);
void hfAttributeValue(HfInstance *inst, void *msg);
void hfAudioCm(HfInstance *inst, void *msg);
void hfAudioOn(HfInstance *inst, void *msg);
void hfSetupStart(HfInstance *inst);
void hfSetupResult(HfInstance *inst, uint8_t token, uint16_t number, char *unit, uint16_t length);
void hsSetupResult(HfInstance *inst, uint8_t token);
void hfAudioClose(HfInstance *inst);
void hfAudioReport(HfInstance *inst, uint8_t role, uint8_t on, uint8_t linkType, uint8_t scoIndex, bool fromCfm);
void hfArmAccept(HfInstance *inst, uint8_t role);
void hfModemStatus(uint8_t link, uint8_t serverChannel);
void hfStatusInd(HfInstance *inst, uint8_t mode, uint8_t role);
void hfDisconnectInd(HfInstance *inst, uint8_t role, uint8_t reason);
void hfServiceConnectInd(HfInstance *inst, uint8_t result, uint8_t role);
void hfDrop(HfInstance *inst);
void hfRelisten(HfInstance *inst, uint8_t role);
void hfPortnegInd(void *msg);
void hfRecordAgainCfm(HfInstance *inst, void *msg);
void hsRecordAgainCfm(HfInstance *inst, void *msg);
void hsSearchClosed(HfInstance *inst, void *msg);
