// The phone-book client manager's instance and the routines its files
// share. Scheduler thread only.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "profiles/msg_save_queue.h"
#include "profiles/obex_transport.h"
#include "profiles/pac_prim.h"
#include "stack/common/bd_addr.h"

// CONNECTING lasts from the connect request until the OBEX connection is accepted or the attempt
// is stopped. DISCONNECTING lasts until the manager reports the end, after which resetConnection
// returns to IDLE.
enum : uint32_t {
    PAC_ST_INIT = 0,
    PAC_ST_IDLE = 1,
    PAC_ST_CONNECTING = 2,
    PAC_ST_CONNECTED = 3,
    PAC_ST_DISCONNECTING = 4,
    PAC_ST_COUNT = 5,
};

// How far the connection has come, kept apart from the state. It survives the change to
// DISCONNECTING, where it decides which request undoes the work and which answer the application
// is owed.
enum : uint32_t {
    PAC_PHASE_NONE = 0,
    PAC_PHASE_SEARCHING = 1,
    PAC_PHASE_RFCOMM = 2,
    PAC_PHASE_OBEX_CONNECT = 3,
    PAC_PHASE_OPEN = 4,
};

// The three timer lengths are in microseconds: 2 seconds, 5 seconds and 1 second.
constexpr uint32_t PAC_IDLE_TIMEOUT_US = 2000000;
constexpr uint32_t PAC_ABORT_TIMEOUT_US = 5000000;
constexpr uint32_t PAC_ABORT_CFM_DELAY_US = 1000000;
constexpr uint16_t PAC_FRAME_SIZE = 1012;
// An accepted server packet size lies between MIN and CAP before MARGIN is taken off, so the
// usable size runs from 193 to 16322.
constexpr uint16_t PAC_SERVER_PACKET_CAP = 16384;
constexpr uint16_t PAC_SERVER_PACKET_MARGIN = 62;
constexpr uint16_t PAC_SERVER_PACKET_MIN = 255;
// The Bluetooth service class of a Phonebook Access server, which the search looks for.
constexpr uint32_t PAC_SERVICE_PSE = 0x112F;
constexpr uint8_t PAC_MODEM_STATUS = 10;
constexpr uint8_t PAC_SEC_MANDATORY = 96;
constexpr uint8_t PAC_SEC_DEFAULT = 100;

// CM link modes.
constexpr uint8_t PAC_MODE_ACTIVE = 0;
constexpr uint8_t PAC_MODE_SNIFF = 2;
constexpr uint8_t PAC_MODE_PARK = 3;

constexpr uint16_t PAC_RECORD_SIZE = 46;
extern const uint8_t pacClientRecord[PAC_RECORD_SIZE];

struct PacInstance {
    uint32_t state;
    uint32_t connectPhase;
    MsgClass curClass;
    // The message being handled; each action casts it to the type it expects.
    void *curMsg;
    // Taken from each connect request and kept through a reset, so the closing answer still has a
    // destination.
    uint16_t appQueue;
    BdAddr serverAddr;
    ObexTransport transport;
    MsgSaveQueue saveQueue;
    uint8_t restoreFlag;
    // The request in progress, which begins with its PrimType; null when there is none.
    void *operation;
    uint32_t serverRecordHandle;
    uint8_t authenticate;
    // Set once a CONNECT has carried our challenge; a success answer must then hold a matching
    // digest.
    uint8_t challengeSent;
    uint8_t ownNonce[OBEX_NONCE_SIZE];
    uint32_t connectionId;
    // Holds the request's own maxPacket while connecting and the server's usable size once
    // connected.
    uint16_t serverMaxPacket;
    // Has no NUL when all 16 bytes are used, so read it only together with passwordLength.
    uint8_t password[PAC_PASSWORD_MAX];
    uint8_t passwordLength;
    PacPullCfm *phonebookCfm;
    PacPullCfm *listingCfm;
    PacResultCfm *entryCfm;
    uint8_t finalReceived;
    // Kept with serverOptions from the server's challenge until the application's password
    // arrives.
    uint8_t serverNonce[OBEX_NONCE_SIZE];
    uint8_t serverOptions;
    TimerId idleTimer;
    uint8_t abortFirstAnswer;
    uint8_t abortSuccessSeen;
    uint8_t abortTimerRunning;
    TimerId abortTimer;
    uint8_t abortWaiting;
    TimerId abortCfmTimer;
    PacTypeOnly *abortCfm;
    uint8_t linkMode;
    // Outranks refusalCode when a connect that was stopped is finally answered.
    uint8_t cancelRequested;
    // Why the server's answer was refused; 0 means no refusal, and the end is then reported as a
    // lost link.
    uint8_t refusalCode;
    uint8_t trafficSeen;
    uint16_t outgoingSecurity;
};

// Actions get no message argument; they read curMsg of the instance.
typedef void (*PacAction)(PacInstance *pac);

// pac_task.cpp
void pacSendToApp(PacInstance *pac, void *answer);
void pacSendToCm(void *req);
void pacSetState(PacInstance *pac, uint32_t state);
void pacDropOperation(PacInstance *pac);
void pacTakeOperation(PacInstance *pac);
void pacStopTimer(TimerId *timer);
void pacStartIdleTimer(PacInstance *pac);
void pacStopAllTimers(PacInstance *pac);
// The 5-second ABORT timer, or with cfmTimer the 1-second delayed confirmation.
void pacStartAbortTimers(PacInstance *pac, int cfmTimer);
void pacWakeLink(PacInstance *pac);
void pacRelease(PacInstance *pac);
void pacFreePrepared(PacInstance *pac);
// Reads the indication's data chain and joins it; 1 with a whole packet.
int pacReceive(PacInstance *pac, uint8_t **pkt, uint32_t *len);

// pac_connect.cpp
void pacConnectReq(PacInstance *pac);
void pacSdcSearchInd(PacInstance *pac);
void pacSdcSearchCfm(PacInstance *pac);
void pacSdcCloseInd(PacInstance *pac);
void pacConnectCfm(PacInstance *pac);
void pacConnectingDataInd(PacInstance *pac);
void pacAuthResponseRes(PacInstance *pac);
void pacStopConnecting(PacInstance *pac);
void pacCancelConnecting(PacInstance *pac);
void pacCancelHeldConnect(PacInstance *pac);
void pacConnectingDisconnectInd(PacInstance *pac);
void pacConnectedDisconnectInd(PacInstance *pac);
void pacDisconnectingDisconnectInd(PacInstance *pac);
void pacDisconnectingSdcCloseInd(PacInstance *pac);
void pacDisconnectingConnectCfm(PacInstance *pac);
// Takes the server's challenge in a packet (headers placed by kind) and
// passes it up; 0 when it is unreadable.
int pacTakeChallenge(PacInstance *pac, uint8_t kind, const uint8_t *pkt, uint32_t len);
void pacEndConnect(PacInstance *pac, uint16_t result);

// pac_session.cpp
void pacCarryOut(PacInstance *pac);
void pacAbortReq(PacInstance *pac);
void pacDisconnectReq(PacInstance *pac);
void pacCancelConnected(PacInstance *pac);
void pacConnectedDataInd(PacInstance *pac);
void pacConnectedDataCfm(PacInstance *pac);
void pacAbortTimerFired(PacInstance *pac);
void pacAbortCfmTimerFired(PacInstance *pac);
void pacIdleTimerFired(PacInstance *pac);
