// The phone-book server manager's instance, its record and folder tree, and
// the routines its files share. Scheduler thread only.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "profiles/msg_save_queue.h"
#include "profiles/obex_transport.h"
#include "profiles/pse_prim.h"
#include "stack/common/bd_addr.h"

enum : uint32_t {
    PSE_ST_INIT = 0,
    PSE_ST_IDLE = 1,
    PSE_ST_REGISTERING = 2,
    PSE_ST_LISTENING = 3,
    PSE_ST_LINKED = 4,
    PSE_ST_SERVING = 5,
    PSE_ST_STOPPING = 6,
    PSE_ST_COUNT = 7,
};

constexpr uint32_t PSE_SERVICE_PSE = 0x112F;
constexpr uint32_t PSE_SERVICE_PCE = 0x112E;
constexpr uint32_t PSE_CLASS_OF_DEVICE = 0x100000;
constexpr uint16_t PSE_FRAME_SIZE = 1012;
constexpr uint8_t PSE_MODEM_STATUS = 5;
constexpr uint8_t PSE_SEC_MANDATORY = 96;
constexpr uint8_t PSE_SEC_DEFAULT = 116;
constexpr uint32_t PSE_CLIENT_PACKET_CAP = 16384;
constexpr uint32_t PSE_CLIENT_PACKET_MARGIN = 16;
constexpr uint16_t PSE_CLIENT_PACKET_MIN = 255;
// What the Unauthorized CONNECT response offers as its own maximum packet.
constexpr uint16_t PSE_UNAUTHORIZED_MAX_PACKET = 0x4000;
constexpr uint8_t PSE_MODE_ACTIVE = 0;
constexpr uint8_t PSE_MODE_PARK = 3;

constexpr uint16_t PSE_RECORD_SIZE = 78;
constexpr uint16_t PSE_RECORD_CHANNEL_AT = 24;
constexpr uint16_t PSE_RECORD_OPTION_AT = 72;
constexpr uint16_t PSE_RECORD_REPOSITORIES_AT = 77;
extern const uint8_t pseServerRecord[PSE_RECORD_SIZE];
// The template with the channel and the two activation bytes in place.
void pseMakeRecord(uint8_t out[PSE_RECORD_SIZE], uint8_t channel, uint8_t option0311, uint8_t repositories);

// The fixed folder tree; names compare without regard to ASCII case.
enum : uint8_t {
    PSE_FOLDER_NONE = 0,
    PSE_FOLDER_ROOT = 1,
    PSE_FOLDER_TELECOM = 2,
    PSE_FOLDER_PB = 3,
    PSE_FOLDER_ICH = 4,
    PSE_FOLDER_OCH = 5,
    PSE_FOLDER_MCH = 6,
    PSE_FOLDER_CCH = 7,
};

struct PseFolder {
    uint8_t number;
    const char *name;
    uint8_t parent;
    uint8_t firstChild;
    uint8_t nextSibling;
};

const PseFolder *pseFolder(uint8_t number);
// The child of `folder` whose name equals the UCS-2 text of n bytes; NONE
// when no child matches.
uint8_t pseFolderChild(uint8_t folder, const uint8_t *ucs2, uint32_t n);

struct PseInstance {
    uint32_t state;
    MsgClass curClass;
    void *curMsg;
    uint16_t appQueue;
    MsgSaveQueue saveQueue;
    uint8_t restoreFlag;
    PseConnectRes *heldResponse;
    uint32_t recordHandle;
    uint32_t connectionId;
    uint32_t clientMaxPacket;
    ObexTransport transport;
    BdAddr clientAddr;
    uint8_t connectSeen;
    uint8_t recordOptions[2];
    uint8_t clientChallenged;
    uint8_t password[PSE_CHALLENGE_PASSWORD_MAX];
    uint8_t passwordLength;
    // 0 after a password that could not be kept: no digest passes then.
    uint8_t passwordValid;
    uint8_t ownNonce[OBEX_NONCE_SIZE];
    uint8_t clientNonce[OBEX_NONCE_SIZE];
    uint8_t clientNonceLength;
    uint8_t clientOptions;
    uint8_t getActive;
    uint8_t abortSeen;
    uint8_t folder;
    uint8_t connectIndPending;
    uint16_t incomingSecurity;
    uint8_t successOwed;
    uint8_t challengeSent;
    uint8_t fromSaved; // the message in hand came from saveQueue
};

typedef void (*PseAction)(PseInstance *pse);

// pse_task.cpp
void pseSendToApp(PseInstance *pse, void *ind);
void pseSendToCm(void *req);
void pseSetState(PseInstance *pse, uint32_t state);
// Forgets the GET and the authentication of a connection.
void pseClearSession(PseInstance *pse);
void pseSendDisconnectInd(PseInstance *pse, uint32_t connectionId);
// Has the held-back messages taken before the task queue.
void pseRestoreTrigger(PseInstance *pse);
void pseHoldBack(PseInstance *pse);
// Frees the held-back answers of a connection that ended or was aborted.
void pseDropSaved(PseInstance *pse);
// Reads the indication's data chain and joins it; 1 with a whole packet.
// *empty is set when the indication carried no bytes at all.
int pseReceive(PseInstance *pse, uint8_t **pkt, uint32_t *len, int *empty);

// pse_connect.cpp
void pseLinkedDataInd(PseInstance *pse);
void pseConnectRes(PseInstance *pse);
void pseListeningConnectRes(PseInstance *pse);
void pseAuthChallengeReq(PseInstance *pse);
void pseAuthResponseRes(PseInstance *pse);
// Unauthorized with the stored nonce.
void pseSendChallenge(PseInstance *pse);
// Notes an Authenticate Challenge of the client's packet.
void pseNoteClientChallenge(PseInstance *pse, const uint8_t *pkt, uint32_t len);
// 1 when the packet carries the digest of our nonce and the password.
int pseDigestPasses(PseInstance *pse, const uint8_t *pkt, uint32_t len);

// pse_serve.cpp
void pseServingDataInd(PseInstance *pse);
void pseServingDataCfm(PseInstance *pse);

// pse_answer.cpp
void pseAnswer(PseInstance *pse);
