// SC_PRIM: the security controller's requests (to scQueue) and its upstream
// indications and confirmations, their constructors and senders, the device
// record handed to the search manager, and the SecLevel converters every
// profile manager uses. Every message is a plain structure from sched_alloc,
// posted with class SC_PRIM; the receiver frees it.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

#define SC_NAME_SIZE 41       // at most 40 characters and a terminator
#define SC_PIN_MAX 16
#define SC_OOB_SIZE 16
// Divides maxBlockSize to get the records per block: 152 allows 2, and anything below 76 is raised
// to 1.
#define SC_DEVICE_RECORD_BLOCK_UNIT 76

// Requests count up from 0 and upstream messages from 0x8000, so the top bit of the 16-bit type
// tells the direction. Each message structure starts with its type, which a receiver can read
// before it casts to the matching structure.
enum ScPrimType : uint16_t {
    SC_REGISTER_REQ = 0,
    SC_BOND_REQ = 1,
    SC_DEBOND_REQ = 2,
    SC_PASSKEY_RES = 3,
    SC_SET_SECURITY_MODE_REQ = 4,
    SC_ENCRYPTION_REQ = 5,
    SC_AUTHORISE_RES = 6,
    SC_DEREGISTER_REQ = 7,
    SC_ACTIVATE_REQ = 8,
    SC_SET_TRUST_LEVEL_REQ = 9,
    SC_READ_DEVICE_LIST_REQ = 10,
    SC_UPDATE_DEVICE_REQ = 11,
    SC_CANCEL_BOND_REQ = 12,
    SC_AUTHENTICATE_REQ = 13,
    SC_SET_IO_CAPABILITY_REQ = 14,
    SC_SSP_PASSKEY_RES = 15,
    SC_SSP_NOTIFICATION_RES = 16,
    SC_SSP_COMPARE_RES = 17,
    SC_SSP_JUSTWORKS_RES = 18,
    SC_SSP_KEYPRESS_NOTIFICATION_REQ = 19,
    SC_SET_BONDABLE_MODE_REQ = 20,
    SC_READ_LOCAL_OOB_DATA_REQ = 21,
    SC_ADD_REMOTE_OOB_DATA_REQ = 22,
    SC_SET_AUTH_REQUIREMENTS_REQ = 23,
    SC_REBOND_RES = 24,
    SC_SET_OPTIONS_REQ = 25,
    SC_SSP_PAIRING_RES = 26,
    SC_REPLAY_SAVED_REQ = 27,
    // One more than the last request, 27. A new request goes before this line and raises the
    // count.
    SC_REQ_COUNT = 28,

    SC_PASSKEY_IND = 0x8000,
    SC_BOND_CFM = 0x8001,
    SC_DEBOND_CFM = 0x8002,
    SC_SET_SECURITY_MODE_CFM = 0x8003,
    SC_ENCRYPTION_CFM = 0x8004,
    SC_AUTHORISE_IND = 0x8005,
    SC_BOND_IND = 0x8006,
    SC_READ_DEVICE_LIST_IND = 0x8007,
    SC_READ_DEVICE_LIST_CFM = 0x8008,
    SC_SET_TRUST_LEVEL_CFM = 0x8009,
    SC_AUTHENTICATE_CFM = 0x800A,
    SC_SSP_PASSKEY_IND = 0x800B,
    SC_SSP_NOTIFICATION_IND = 0x800C,
    SC_SSP_COMPARE_IND = 0x800D,
    SC_SSP_JUSTWORKS_IND = 0x800E,
    SC_READ_LOCAL_OOB_DATA_CFM = 0x800F,
    SC_SSP_PAIRING_IND = 0x8010,
    SC_SSP_KEYPRESS_NOTIFICATION_IND = 0x8011,
    SC_BONDABLE_MODE_IND = 0x8012,
    SC_REBOND_IND = 0x8013,
};

// Result codes of the upstream messages.
#define SC_RESULT_SUCCESS 0
#define SC_RESULT_FAILED 2
// Sent when the stack reports a nonzero status for deleting the stored link key; no bond record
// has been removed at that point.
#define SC_RESULT_DELETE_FAILED 4
// The answer to a security mode request whose confirmation does not report success.
#define SC_RESULT_MODE_REFUSED 6
#define SC_RESULT_JUSTWORKS_REFUSED 18
#define SC_RESULT_CONTROLLER_FAILED 31
#define SC_RESULT_CANCELLED 61
#define SC_RESULT_LEVEL_REFUSED 62
#define SC_RESULT_PAIRING_55 67
#define SC_RESULT_PAIRING_56 68

// Protocol ids of the channel security register.
#define SC_PROTOCOL_L2CAP 0
// The register keeps a list of its own for RFCOMM and puts other ids into the L2CAP list, so a
// third protocol would need a change in service_list as well.
#define SC_PROTOCOL_RFCOMM 1

// One bond record as the search manager sees it.
struct ScDeviceRecord {
    BdAddr addr;
    // Filled from a stored name that may lack a terminator; the conversion goes through a
    // terminated copy, bounded to this size.
    char name[SC_NAME_SIZE];
    uint32_t cod;
    // The copies to and from the bond record take the size of the destination array, so this
    // array, the one in ScUpdateDeviceReq and the one in the database record must keep the same
    // length.
    uint32_t knownServices[4];
    uint8_t trusted;
};

// ---- requests ----------------------------------------------------------------

struct ScRegisterReq { PrimType type; uint16_t queue; uint32_t channel; uint8_t flag; uint32_t protocolId; uint16_t security; };
// One layout serves four requests, so a field added here appears in all of them; the type value
// alone tells them apart.
struct ScAddrReq { PrimType type; uint16_t queue; BdAddr addr; };   // 1, 2, 12, 13
typedef ScAddrReq ScBondReq;
// A zero address asks for all bonded devices to be removed, one after the other, with a single
// answer at the end.
typedef ScAddrReq ScDebondReq;
typedef ScAddrReq ScCancelBondReq;
typedef ScAddrReq ScAuthenticateReq;
// A refusal carries length 0 and a zeroed PIN, so the PIN means something only when accept is set.
struct ScPasskeyRes {
    PrimType type;
    uint8_t accept;
    BdAddr addr;
    uint8_t trusted;
    uint8_t bond;
    uint8_t pinLength;
    uint8_t pin[SC_PIN_MAX];
};
struct ScSetSecurityModeReq { PrimType type; uint16_t queue; uint8_t mode; };
struct ScEncryptionReq { PrimType type; uint16_t queue; uint8_t on; BdAddr addr; };
struct ScAuthoriseRes { PrimType type; uint8_t accept; BdAddr addr; };
// Names no queue: the entry is found by protocol and channel alone, and the handler sends no
// answer to the caller.
struct ScDeregisterReq { PrimType type; uint32_t protocolId; uint32_t channel; };
struct ScQueueReq { PrimType type; uint16_t queue; };   // 8, 21
typedef ScQueueReq ScActivateReq;
typedef ScQueueReq ScReadLocalOobDataReq;
struct ScSetTrustLevelReq { PrimType type; BdAddr addr; uint8_t trusted; };
// maxBlockSize is in bytes and limits one block, not the whole list; a longer list arrives in
// several messages.
struct ScReadDeviceListReq { PrimType type; uint16_t queue; uint32_t maxBlockSize; };
// Changes an existing record only. A cod of 0 keeps the stored class, while name, services and
// trust replace what is stored.
struct ScUpdateDeviceReq {
    PrimType type;
    uint16_t queue;
    BdAddr addr;
    // The handler copies all 41 bytes and adds its own terminator, so a name that fills the array
    // is still read within bounds.
    char name[SC_NAME_SIZE];
    uint32_t cod;
    uint32_t knownServices[4];
    uint8_t trusted;
};
struct ScByteReq { PrimType type; uint8_t value; };   // 14, 23
typedef ScByteReq ScSetIoCapabilityReq;
typedef ScByteReq ScSetAuthRequirementsReq;
struct ScSspPasskeyRes { PrimType type; uint8_t accept; BdAddr addr; uint8_t trusted; uint8_t bond; uint32_t passkey; };
// The user's answer with its trusted and bond choices (16, 17, 18, 26).
struct ScUserRes { PrimType type; uint8_t accept; BdAddr addr; uint8_t trusted; uint8_t bond; };
// The four answers share ScUserRes, so a handler can treat them alike and the type tells which
// question was answered.
typedef ScUserRes ScSspNotificationRes;
typedef ScUserRes ScSspCompareRes;
typedef ScUserRes ScSspJustWorksRes;
typedef ScUserRes ScSspPairingRes;
struct ScKeypressNotificationReq { PrimType type; BdAddr addr; uint8_t notificationType; };
struct ScSetBondableModeReq { PrimType type; uint32_t delayUs; uint8_t mode; };
// The hash and the randomizer lie inside the message, unlike in ScReadLocalOobDataCfm, which
// points to separate buffers.
struct ScAddRemoteOobDataReq { PrimType type; BdAddr addr; uint8_t hashC[SC_OOB_SIZE]; uint8_t randR[SC_OOB_SIZE]; };
struct ScRebondRes { PrimType type; uint8_t accept; BdAddr addr; };
struct ScSetOptionsReq { PrimType type; uint32_t options; };
struct ScReplaySavedReq { PrimType type; };

// ---- upstream ----------------------------------------------------------------

struct ScPasskeyInd { PrimType type; uint32_t cod; BdAddr addr; char name[SC_NAME_SIZE]; uint8_t keyLevel; };
struct ScBondCfm { PrimType type; uint8_t result; uint32_t cod; BdAddr addr; uint8_t bond; };
// addr repeats the address of the request, so it is zero after a debond of all devices. On success
// one copy goes to the requester and one to sdQueue.
struct ScDebondCfm { PrimType type; uint8_t result; BdAddr addr; };
struct ScSetSecurityModeCfm { PrimType type; uint8_t result; };
struct ScEncryptionCfm { PrimType type; uint8_t result; uint8_t encrypted; BdAddr addr; };
struct ScAuthoriseInd { PrimType type; BdAddr addr; char name[SC_NAME_SIZE]; uint16_t owner; };
// In a remote bonding that ends on an ACL event, flag carries the bond choice on success and 0 on
// failure.
struct ScBondInd { PrimType type; uint8_t result; uint32_t cod; BdAddr addr; uint8_t flag; };
// Carries a full block, with more to follow or at least the confirmation. The records are a
// separate allocation that passes to the receiver, so the message has to be freed with scFreePrim.
struct ScReadDeviceListInd { PrimType type; uint32_t count; ScDeviceRecord *records; };
// total covers the whole list, including records already delivered by indications, while count
// covers only the block attached here. With count 0 records is null, both for an empty database
// and when the last indication took the final record.
struct ScReadDeviceListCfm { PrimType type; uint32_t total; uint32_t count; ScDeviceRecord *records; };
struct ScSetTrustLevelCfm { PrimType type; BdAddr addr; uint8_t trusted; };
struct ScAuthenticateCfm { PrimType type; BdAddr addr; uint8_t result; };
struct ScSspPasskeyInd { PrimType type; uint32_t cod; BdAddr addr; char name[SC_NAME_SIZE]; uint8_t keyLevel; uint32_t authRequirements; };
struct ScSspValueInd {   // notification (passkey) and compare (numeric value)
    PrimType type;
    uint32_t cod;
    BdAddr addr;
    char name[SC_NAME_SIZE];
    uint8_t keyLevel;
    uint32_t value;
    uint32_t authRequirements;
};
typedef ScSspValueInd ScSspNotificationInd;
typedef ScSspValueInd ScSspCompareInd;
typedef ScSspPasskeyInd ScSspJustWorksInd;
struct ScReadLocalOobDataCfm {
    PrimType type;
    BdAddr addr;
    uint32_t hashLength;
    // This buffer and randR are allocated apart from the message and released with it by
    // scFreePrim; a receiver that wants to keep the data must copy it first.
    uint8_t *hashC;
    uint32_t randLength;
    uint8_t *randR;
    uint8_t result;
};
struct ScSspPairingInd {
    PrimType type;
    uint32_t cod;
    BdAddr addr;
    char name[SC_NAME_SIZE];
    uint8_t authRequirementsValid;
    uint32_t authRequirements;
    uint8_t keyLevel;
};
struct ScSspKeypressNotificationInd { PrimType type; BdAddr addr; uint8_t notificationType; };
struct ScBondableModeInd { PrimType type; uint8_t mode; };
struct ScRebondInd { PrimType type; uint32_t cod; BdAddr addr; char name[SC_NAME_SIZE]; };

// ---- security levels ---------------------------------------------------------

#define SEC_LEVEL_DEFAULT_IN 116
// Both defaults hold 4 in bits 0-2, the field that picks the rule, and differ in bit 4 alone: 116
// - 100 = 16.
#define SEC_LEVEL_DEFAULT_OUT 100

// Picks the level by the rule of `requested` (bits 0-2) and writes its
// requirement word; 0, or SC_RESULT_LEVEL_REFUSED with the word of `mandatory`.
uint8_t scSecLevelToIncoming(uint16_t *word, uint8_t requested, uint8_t mandatory, uint8_t defaultLevel);
// The requirement word comes back through the pointer and the return value is only the verdict, so
// check for 0 before using the word.
uint8_t scSecLevelToOutgoing(uint16_t *word, uint8_t requested, uint8_t mandatory, uint8_t defaultLevel);

// ---- request constructors (the caller posts the request to scQueue) ------------

ScRegisterReq *scBuildRegisterReq(uint16_t queue, uint32_t channel, uint8_t flag, uint32_t protocolId, uint16_t security);
ScBondReq *scBuildBondReq(uint16_t queue, BdAddr addr);
ScDebondReq *scBuildDebondReq(uint16_t queue, BdAddr addr);
// Accepts only when asked to and the PIN has at most 16 bytes; otherwise
// accept 0, length 0 and a zeroed PIN.
ScPasskeyRes *scBuildPasskeyRes(uint8_t accept, BdAddr addr, uint8_t pinLength, const uint8_t *pin, uint8_t bond,
                                uint8_t trusted);
ScSetSecurityModeReq *scBuildSetSecurityModeReq(uint16_t queue, uint8_t mode);
ScAuthoriseRes *scBuildAuthoriseRes(uint8_t accept, BdAddr addr);
// Protocol first, then channel, whereas scBuildRegisterReq takes the channel first. Both are
// uint32_t, so the compiler does not notice a swap.
ScDeregisterReq *scBuildDeregisterReq(uint32_t protocolId, uint32_t channel);
ScActivateReq *scBuildActivateReq(uint16_t queue);
ScReadDeviceListReq *scBuildReadDeviceListReq(uint16_t queue, uint32_t maxBlockSize);
ScUpdateDeviceReq *scBuildUpdateDeviceReq(uint16_t queue, const ScDeviceRecord *record);
ScCancelBondReq *scBuildCancelBondReq(uint16_t queue, BdAddr addr);
// These builders take bond before trusted, but ScUserRes stores trusted before bond. Both are
// uint8_t, so mixing up the orders compiles without a warning and swaps the user's choices.
ScSspNotificationRes *scBuildSspNotificationRes(uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted);
ScSspCompareRes *scBuildSspCompareRes(uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted);
ScSspJustWorksRes *scBuildSspJustWorksRes(uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted);
ScReadLocalOobDataReq *scBuildReadLocalOobDataReq(uint16_t queue);
ScRebondRes *scBuildRebondRes(uint8_t accept, BdAddr addr);
ScSetOptionsReq *scBuildSetOptionsReq(uint32_t options);
ScSspPairingRes *scBuildSspPairingRes(uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted);

// Frees an SC_PRIM message and the buffers it owns (device-list blocks, OOB data).
void scFreePrim(void *prim);

// ---- upstream senders (build and post) -------------------------------------------

void scPasskeyIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel);
void scBondCfmSend(QueueId dest, uint8_t result, uint32_t cod, const BdAddr *addr, uint8_t bond);
void scDebondCfmSend(QueueId dest, uint8_t result, const BdAddr *addr);
void scSetSecurityModeCfmSend(QueueId dest, uint8_t result);
void scEncryptionCfmSend(QueueId dest, uint8_t result, uint8_t encrypted, const BdAddr *addr);
void scAuthoriseIndSend(QueueId dest, const BdAddr *addr, const char *name, uint16_t owner);
void scBondIndSend(QueueId dest, uint8_t result, uint32_t cod, const BdAddr *addr, uint8_t flag);
// The block is handed over with the call; the sender must not write to it afterwards and needs a
// new one for further records.
void scReadDeviceListIndSend(QueueId dest, uint32_t count, ScDeviceRecord *records);
// Ends a device list, so it is sent exactly once per request, even when there is nothing to list;
// records may then be null.
void scReadDeviceListCfmSend(QueueId dest, uint32_t total, uint32_t count, ScDeviceRecord *records);
void scSetTrustLevelCfmSend(const BdAddr *addr, uint8_t trusted);   // always to sdQueue
void scAuthenticateCfmSend(QueueId dest, const BdAddr *addr, uint8_t result);
void scSspPasskeyIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
                         uint32_t authRequirements);
void scSspNotificationIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
                              uint32_t passkey, uint32_t authRequirements);
void scSspCompareIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
                         uint32_t value, uint32_t authRequirements);
void scSspJustWorksIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint8_t keyLevel,
                           uint32_t authRequirements);
// Takes over both buffers, which scFreePrim later releases along with the message.
void scReadLocalOobDataCfmSend(QueueId dest, const BdAddr *addr, uint8_t *hashC, uint8_t *randR, uint8_t result);
void scSspPairingIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name, uint32_t authRequirements,
                         uint8_t keyLevel);
void scSspKeypressNotificationIndSend(QueueId dest, const BdAddr *addr, uint8_t notificationType);
void scBondableModeIndSend(QueueId dest, uint8_t mode);
void scRebondIndSend(QueueId dest, uint32_t cod, const BdAddr *addr, const char *name);
