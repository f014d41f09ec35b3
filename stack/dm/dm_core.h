// Device manager core: the three DM tasks, the downstream dispatch, the HCI
// command flow control with its pending, waiting and awaiting-event lists,
// the upstream senders towards the one registered DM user, the HCI event
// side, the commands the device manager issues itself, the controller
// initialisation and the millisecond time base. Scheduler thread only; the
// state here is shared by tasks 0-2 on that thread.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/dm/dm_prim.h"

// ---- shared state of the core ---------------------------------------------------

// A command the device manager holds: on the pending list from sending until
// its Command Status or Command Complete, on the waiting list while the
// controller grants no credit, on the awaiting-event list from a successful
// Command Status until the event carrying its result. The list owns `prim`.
struct DmCmdNode {
    DmCmdNode *next;
    void *prim;   // HCI-command primitive (HciCmdHeader first)
};

extern uint16_t dmUser;           // registered DM user, QUEUE_ID_NONE when none
extern uint8_t dmCmdCredits;      // commands the controller still accepts
extern DmCmdNode *dmPendingCmds;  // oldest first
extern DmCmdNode *dmWaitingCmds;  // oldest first
extern DmCmdNode *dmAwaitingCmds; // oldest first
// Configuration flags (3 bits, 1 at start): bit 0 ACL up/down reported as
// DmAclConnectedInd / DmAclDisconnectedInd (and connection failures too);
// bit 2 read by the SDP client.
extern uint32_t dmConfigFlags;
#define DM_CONFIG_ACL_CONNECTED_IND 0x01u
#define DM_CONFIG_FLAGS_MASK 0x07u

// Millisecond time base over the 32-bit microsecond scheduler clock.
struct DmTimeBase {
    uint8_t started;
    uint32_t wraps;       // wraps of the microsecond clock seen
    uint32_t last;        // last microsecond reading
    TimerId refresh;      // 600 s refresh timer
};
extern DmTimeBase dmTime;
#define DM_TIME_REFRESH_US 600000000u

// Controller initialisation and local features.
struct DmControllerState {
    uint8_t initStarted;
    uint8_t stackReady;         // Read Buffer Size answered
    uint8_t l2capTold;          // L2CAP and the DM user told the first time
    uint16_t aclBufferLength;
    uint16_t aclBufferCount;
    uint8_t enablePhase;        // 0: the next toggle writes 0
    TimerId chipTimer;          // 100 ms chip-activity timer
    uint8_t requestedLevel;     // version level of an outstanding Set Event Mask, 0xFF none
    uint8_t roleSwitchSupported;
    uint8_t encryptionSupported;
    uint8_t nonFlushableSupported;
    uint8_t features21;         // the 2.1 feature set
    uint16_t packetTypes;       // local packet-type set
};
extern DmControllerState dmCtrl;
// Controller version level: below 2 means 2.0 behaviour for new ACL links.
extern uint8_t BT_Version;

#define DM_CHIP_TIMER_US 100000u
#define DM_PACKET_TYPES_START 0xCCF8u
#define DM_ACL_PACKET_MASK 0xCC18u
#define DM_HOST_ACL_LENGTH 1021
#define DM_HOST_SCO_LENGTH 60
#define DM_HOST_ACL_COUNT 100
#define DM_HOST_SCO_COUNT 16
#define DM_EVENT_MASK_LOW 0xFFFFFFFFu
#define DM_EVENT_MASK_HIGH_CHIP_B 0x3DBFFFFFu
#define DM_EVENT_MASK_HIGH_LEVEL1 0x00001FFFu
#define DM_EVENT_MASK_HIGH_LEVEL2 0x1DBFFFFFu

// ---- tasks -------------------------------------------------------------------

void dmTaskInit(void **inst);
void dmTaskHandler(void **inst);
void dmTaskDeinit(void **inst);
void dmHciTaskHandler(void **inst);
void dmHciTaskDeinit(void **inst);

// One downstream CLASS_DM primitive, as task 0 handles it; owns `prim`.
void dmDispatch(void *prim);

// ---- upstream ------------------------------------------------------------------

// Posts to the DM user as CLASS_DM (the user's QueueId is written into the
// second field), or frees it when there is none.
void dmSendUp(void *prim);
// The same; 1 when posted, 0 when freed (the caller then frees any blocks).
int dmSendUpChecked(void *prim);
// New zero-filled upstream primitive of `size` bytes with its type.
void *dmNewUp(PrimType type, uint32_t size);

// ---- HCI commands --------------------------------------------------------------

// Flow-controlled sending; the primitive passes to the device manager.
int dmSendHciCommand(void *prim);
// Writes the handle of the primitive's address into its handle place and
// sends it: 1, or 0 (nothing sent, the primitive still the caller's) when
// no ACL to that address exists.
int dmSendHciCommandByAddr(void *prim);
// Create Connection and Remote Name Request with page-scan values and clock
// offset from the link-parameter cache.
int dmSendHciCommandWithCache(void *prim);
// A by-address request for an address without ACL: its confirmation with
// status 2 and the address goes up at once; the primitive is freed.
void dmAnswerNoAcl(void *prim);
// Command Status and Command Complete answers (from the event side).
void dmCommandStatus(const HciEvCommandStatus *ev);
void dmCommandComplete(HciEvCommandComplete *ev);
// Every pending, waiting and awaiting command for an ACL that went down is
// answered with status 2 and removed.
void dmCommandsLinkGone(uint16_t handle);

// Commands the device manager issues itself (each through dmSendHciCommand).
void dmHciDisconnect(uint16_t handle, uint8_t reason);
void dmHciAcceptConnection(const BdAddr *addr, uint8_t role);
void dmHciRejectConnection(const BdAddr *addr, uint8_t reason);
void dmHciLinkKeyReply(const BdAddr *addr, const uint8_t key[16]);
void dmHciLinkKeyNegReply(const BdAddr *addr);
void dmHciPinReply(const BdAddr *addr, uint8_t pinLength, const uint8_t *pin);
void dmHciPinNegReply(const BdAddr *addr);
void dmHciChangePacketType(uint16_t handle, uint16_t packetTypes);
void dmHciAuthRequested(uint16_t handle);
void dmHciSetEncryption(uint16_t handle, uint8_t enable);
void dmHciSetupSync(uint16_t handle, uint32_t txBandwidth, uint32_t rxBandwidth, uint16_t maxLatency,
                    uint16_t voiceSetting, uint8_t retxEffort, uint16_t packetTypes);
void dmHciAcceptSync(const BdAddr *addr, uint32_t txBandwidth, uint32_t rxBandwidth, uint16_t maxLatency,
                     uint16_t contentFormat, uint8_t retxEffort, uint16_t packetTypes);
void dmHciRejectSync(const BdAddr *addr, uint8_t reason);
void dmHciIoCapReply(const BdAddr *addr, uint8_t ioCapability, uint8_t oobPresent, uint8_t authRequirements);
void dmHciIoCapNegReply(const BdAddr *addr, uint8_t reason);
void dmHciSniffMode(uint16_t handle, const BdAddr *addr, uint16_t maxInterval, uint16_t minInterval,
                    uint16_t attempt, uint16_t timeout);
void dmHciExitSniff(uint16_t handle, const BdAddr *addr);
void dmHciParkMode(uint16_t handle, const BdAddr *addr, uint16_t beaconMax, uint16_t beaconMin);
void dmHciExitPark(uint16_t handle, const BdAddr *addr);
void dmHciWriteLinkPolicy(uint16_t handle, const BdAddr *addr, uint16_t settings);
void dmHciWriteAuthEnable(uint8_t value);
void dmHciWriteEncryptionMode(uint8_t value);
void dmHciHostBufferSize(uint16_t aclLength, uint8_t scoLength, uint16_t aclCount, uint16_t scoCount);
void dmHciWriteSspMode(uint8_t value);
void dmHciReadLocalFeatures();
void dmHciReadBufferSize();
// Raw, outside the flow control (the encoder does not know it).
void dmHciWriteErroneousDataReporting(uint8_t value);
// The other commands the device manager builds itself.
void dmHciCreateConnection(const BdAddr *addr, uint16_t packetTypes, uint8_t allowRoleSwitch);
void dmHciReadRemoteExtFeatures(uint16_t handle, const BdAddr *addr, uint8_t page);
void dmHciDeleteStoredLinkKey(const BdAddr *addr, uint8_t deleteAll);
void dmHciUserConfirmReply(const BdAddr *addr);
void dmHciUserConfirmNegReply(const BdAddr *addr);
void dmHciUserPasskeyNegReply(const BdAddr *addr);
void dmHciRemoteOobReply(const BdAddr *addr, const uint8_t hashC[16], const uint8_t randR[16]);
void dmHciRemoteOobNegReply(const BdAddr *addr);
void dmHciRefreshEncryptionKey(uint16_t handle);
void dmHciWriteSspDebugMode(uint8_t value);

// ---- the event side ---------------------------------------------------------------

// One decoded event record: settles the awaiting command it answers, runs
// its handler and frees it.
void dmHciEvent(void *record);
// Remote Name Request Complete (and its failure answers): DmRemoteNameCfm
// with the first 32 name bytes (all zero without a name).
void Send_DM_Remote_Name_Complete(uint8_t status, const BdAddr *addr, const uint8_t *namePart);

// ---- controller initialisation ------------------------------------------------------

void dmChipTimerStart();
void timed_Chip_Active(uint16_t arg, void *ptr);
void dmControllerInit(int flag);
void dmReadBufferSizeDone(const HciRetBufferSize *ret);
void dmLocalFeaturesDone(const uint8_t features[8]);
void dmSetBtVersionReq(const DmSetBtVersionReq *prim);
// 1 when the Set Event Mask completion belonged to a level change.
int dmSetEventMaskDone(uint8_t status);
// Set Controller To Host Flow Control from the DM table; owns `prim`.
void dmSetHostFlowControl(void *prim);
void dmSendL2capHostFlowInd(uint8_t value);
int dmStackReady();
uint8_t dmBtVersionLevel();
// DmL2capRegisterCfm and DmL2capBufferInd to L2CAP's registered queue.
void dmTellL2capReady();

// ---- time base --------------------------------------------------------------------

// Time since start in milliseconds as a 64-bit value (high word, low word);
// returns the microseconds below the millisecond.
uint16_t dmTimeNow(uint32_t out[2]);
void dmTimeStop();
