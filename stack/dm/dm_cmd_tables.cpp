// The dispatch, alias and answer tables of the device manager's commands.
#include "stack/dm/dm_cmd_tables.h"

#include "stack/dm/dm_prim.h"

namespace {

// Holds constant tables and the lookups over them, with no state that changes at run time.
// dmHciRoute turns a primitive type that is itself an HCI opcode into a route, while dmAliasLookup
// covers the 0x70xx types that stand for another opcode. dmAnswerLookup tells the answering code
// which confirmation to build, how large it is and where the return record goes. dmAwaitsEvent and
// dmEventAnswers belong together: the first says which accepted commands are kept, the second
// which event code fits a kept command.
constexpr DmRoute D = DM_ROUTE_DROP;
constexpr DmRoute S = DM_ROUTE_SEND;
constexpr DmRoute A = DM_ROUTE_BY_ADDR;
constexpr DmRoute C = DM_ROUTE_CACHE;
constexpr DmRoute M = DM_ROUTE_ACL_MODE;
constexpr DmRoute R = DM_ROUTE_ACL_ROLE;
constexpr DmRoute P = DM_ROUTE_ACL_POLICY;
constexpr DmRoute F = DM_ROUTE_HOST_FLOW;

// Indexed by OCF - 1.
const DmRoute OGF1[31] = {
    S, S, S, S, D, D, D, D, D, D, D, D, D, D, S, D,   // 0x0401-0x0410
    D, D, D, D, A, D, S, D, C, D, A, D, A, D, A,      // 0x0411-0x041F
};
// 0x0801 goes by address, while 0x0803 to 0x0806 take the ACL mode route: 0x0803 has OCF 3, so
// index 2, the first M.
const DmRoute OGF2[13] = {A, D, M, M, M, M, A, D, A, D, R, A, P};   // 0x0801-0x080D
// The rows hold 16 entries each, so 0x0C31 (OCF 49, index 48) opens the fourth row with F. Adding
// or dropping one entry shifts the route of every later opcode.
const DmRoute OGF3[62] = {
    S, D, S, D, S, D, D, A, S, S, S, D, S, D, D, D,   // 0x0C01-0x0C10
    S, S, S, S, S, S, S, S, S, S, S, S, S, S, S, D,   // 0x0C11-0x0C20
    S, D, S, S, S, S, A, A, S, S, S, S, A, S, S, D,   // 0x0C21-0x0C30
    F, D, D, D, D, A, A, S, S, S, S, S, S, S,         // 0x0C31-0x0C3E
};
// 0x1004 is dropped under its own number and is reached through alias 0x7010 instead.
const DmRoute OGF4[9] = {S, D, S, D, D, D, S, D, S};   // 0x1001-0x1009
const DmRoute OGF5[5] = {A, A, A, D, A};               // 0x1401-0x1405
const DmRoute OGF6[3] = {D, D, S};                     // 0x1801-0x1803

// One opcode group's routes with their number; count is the only bound dmHciRoute checks before
// indexing.
struct Group {
    const DmRoute *routes;
    uint16_t count;
};
// Indexed directly by OGF, hence the empty entry for group 0. Each count must equal the length of
// its array, or valid opcodes are dropped or the read runs past the end.
const Group GROUPS[7] = {{nullptr, 0}, {OGF1, 31}, {OGF2, 13}, {OGF3, 62}, {OGF4, 9}, {OGF5, 5}, {OGF6, 3}};

// Each row gives the alias, the HCI opcode it stands for, and a number that is 1 exactly where the
// opcode's answer entry is by address. dmHciRoute drops all of these opcodes under their own
// numbers, either by a D entry or because they lie beyond the table.
const DmAlias ALIASES[] = {
    {0x7000, 0x0408, 0}, {0x7001, 0x041A, 0}, {0x7002, 0x041C, 1}, {0x7003, 0x0420, 0}, {0x7004, 0x080E, 0},
    {0x7005, 0x080F, 0}, {0x7006, 0x0810, 1}, {0x7007, 0x0C3F, 0}, {0x7008, 0x0C42, 0}, {0x7009, 0x0C43, 0},
    {0x700A, 0x0C44, 0}, {0x700B, 0x0C45, 0}, {0x700C, 0x0C46, 0}, {0x700D, 0x0C47, 0}, {0x700E, 0x0C48, 0},
    {0x700F, 0x0C49, 0}, {0x7010, 0x1004, 0}, {0x7011, 0x1406, 1}, {0x7012, 0x1407, 1}, {0x7016, 0x0811, 1},
    {0x7017, 0x0C51, 0}, {0x7018, 0x0C52, 0}, {0x7019, 0x0C5F, 1}, {0x701A, 0x042C, 0}, {0x701B, 0x042D, 0},
    {0x701C, 0x042E, 0}, {0x701D, 0x042F, 0}, {0x701E, 0x0C57, 0}, {0x701F, 0x0C60, 0}, {0x7020, 0x0C58, 0},
    {0x7021, 0x0C59, 0}, {0x7022, 0x0C53, 1},
};

// Status alone: the return size is 0, so answer_completion copies nothing from a return record.
#define ST(op, type) {op, type, sizeof(DmStatusHead), 0, 0, 0}
// Offset and size come from the confirmation type, so they follow its layout. T must be the record
// delivered for that opcode, because answer_completion copies sizeof(T) bytes from it unchecked.
#define RET(op, type, T) {op, type, sizeof(DmRetCfm<T>), 0, offsetof(DmRetCfm<T>, ret), sizeof(T)}
#define AD(op, type) {op, type, sizeof(DmAddrCfm), DM_ANSWER_BY_ADDR, 0, 0}
// For 0x1405 the confirmation carries the status, the address taken from the command, and then the
// HciRetHandleU8 record at its offset.
#define ADRET(op, type, T) \
    {op, type, sizeof(DmAddrRetCfm<T>), DM_ANSWER_BY_ADDR, offsetof(DmAddrRetCfm<T>, ret), sizeof(T)}
// By-address commands whose result comes as an event, answered by their
// confirmation only on failure or when the link is missing.
#define EV(op, type, T) {op, type, sizeof(T), DM_ANSWER_BY_ADDR | DM_ANSWER_EVENT, 0, 0}

// Ascending by opcode.
const DmAnswerDef ANSWERS[] = {
    ST(0x0402, DM_INQUIRY_CANCEL_CFM),
    ST(0x0403, DM_PERIODIC_INQUIRY_CFM),
    ST(0x0404, DM_EXIT_PERIODIC_INQUIRY_CFM),
    EV(0x0415, DM_CHANGE_LINK_KEY_CFM, DmChangeLinkKeyCfm),
    RET(0x041A, DM_REMOTE_NAME_CANCEL_CFM, HciRetAddr),
    EV(0x041B, DM_READ_REMOTE_FEATURES_CFM, DmReadRemoteFeaturesCfm),
    EV(0x041C, DM_READ_REMOTE_EXT_FEATURES_CFM, DmReadRemoteExtFeaturesCfm),
    EV(0x041D, DM_READ_REMOTE_VERSION_CFM, DmReadRemoteVersionCfm),
    EV(0x041F, DM_READ_CLOCK_OFFSET_CFM, DmReadClockOffsetCfm),
    RET(0x0420, DM_READ_LMP_HANDLE_CFM, HciRetLmpHandle),
    EV(0x0801, DM_MODE_CHANGE_IND, DmModeChangeInd),
    EV(0x0803, DM_MODE_CHANGE_IND, DmModeChangeInd),
    EV(0x0804, DM_MODE_CHANGE_IND, DmModeChangeInd),
    EV(0x0805, DM_MODE_CHANGE_IND, DmModeChangeInd),
    EV(0x0806, DM_MODE_CHANGE_IND, DmModeChangeInd),
    EV(0x0807, DM_QOS_SETUP_CFM, DmQosSetupCfm),
    ADRET(0x0809, DM_ROLE_DISCOVERY_CFM, HciRetRole),
    ADRET(0x080C, DM_READ_LINK_POLICY_CFM, HciRetHandleU16),
    ADRET(0x080D, DM_WRITE_LINK_POLICY_CFM, HciRetHandle),
    RET(0x080E, DM_READ_DEFAULT_LINK_POLICY_CFM, HciRetU16),
    ST(0x080F, DM_WRITE_DEFAULT_LINK_POLICY_CFM),
    EV(0x0810, DM_FLOW_SPEC_CFM, DmFlowSpecCfm),
    AD(0x0811, DM_SNIFF_SUBRATING_CFM),
    ST(0x0C05, DM_SET_EVENT_FILTER_CFM),
    AD(0x0C08, DM_FLUSH_CFM),
    ST(0x0C09, DM_READ_PIN_TYPE_CFM),
    ST(0x0C0A, DM_WRITE_PIN_TYPE_CFM),
    ST(0x0C0B, DM_CREATE_NEW_UNIT_KEY_CFM),
    ST(0x0C0D, DM_READ_STORED_LINK_KEY_CFM),
    RET(0x0C11, DM_WRITE_STORED_LINK_KEY_CFM, HciRetU8),
    ST(0x0C13, DM_CHANGE_LOCAL_NAME_CFM),
    RET(0x0C14, DM_READ_LOCAL_NAME_CFM, HciRetLocalName),
    ST(0x0C15, DM_READ_CONN_ACCEPT_TIMEOUT_CFM),
    ST(0x0C16, DM_WRITE_CONN_ACCEPT_TIMEOUT_CFM),
    ST(0x0C17, DM_READ_PAGE_TIMEOUT_CFM),
    ST(0x0C18, DM_WRITE_PAGE_TIMEOUT_CFM),
    RET(0x0C19, DM_READ_SCAN_ENABLE_CFM, HciRetU8),
    ST(0x0C1A, DM_WRITE_SCAN_ENABLE_CFM),
    ST(0x0C1B, DM_READ_PAGE_SCAN_ACTIVITY_CFM),
    ST(0x0C1C, DM_WRITE_PAGE_SCAN_ACTIVITY_CFM),
    ST(0x0C1D, DM_READ_INQUIRY_SCAN_ACTIVITY_CFM),
    ST(0x0C1E, DM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM),
    ST(0x0C1F, DM_READ_AUTH_ENABLE_CFM),
    ST(0x0C21, DM_READ_ENCRYPTION_MODE_CFM),
    RET(0x0C23, DM_READ_CLASS_OF_DEVICE_CFM, HciRetClass),
    ST(0x0C24, DM_WRITE_CLASS_OF_DEVICE_CFM),
    ST(0x0C25, DM_READ_VOICE_SETTING_CFM),
    ST(0x0C26, DM_WRITE_VOICE_SETTING_CFM),
    ADRET(0x0C27, DM_READ_AUTO_FLUSH_TIMEOUT_CFM, HciRetHandleU16),
    ADRET(0x0C28, DM_WRITE_AUTO_FLUSH_TIMEOUT_CFM, HciRetHandle),
    ST(0x0C29, DM_READ_NUM_BROADCAST_RETRANS_CFM),
    ST(0x0C2A, DM_WRITE_NUM_BROADCAST_RETRANS_CFM),
    ST(0x0C2B, DM_READ_HOLD_MODE_ACTIVITY_CFM),
    ST(0x0C2C, DM_WRITE_HOLD_MODE_ACTIVITY_CFM),
    ADRET(0x0C2D, DM_READ_TX_POWER_LEVEL_CFM, HciRetTxPower),
    ST(0x0C2E, DM_READ_SCO_FLOW_CONTROL_CFM),
    ST(0x0C2F, DM_WRITE_SCO_FLOW_CONTROL_CFM),
    ADRET(0x0C36, DM_READ_LINK_SUPERVISION_TIMEOUT_CFM, HciRetHandleU16),
    ADRET(0x0C37, DM_WRITE_LINK_SUPERVISION_TIMEOUT_CFM, HciRetHandle),
    RET(0x0C38, DM_READ_NUM_SUPPORTED_IAC_CFM, HciRetU8),
    RET(0x0C39, DM_READ_CURRENT_IAC_LAP_CFM, HciRetIacLap),
    ST(0x0C3A, DM_WRITE_CURRENT_IAC_LAP_CFM),
    ST(0x0C3B, DM_READ_PAGE_SCAN_PERIOD_MODE_CFM),
    ST(0x0C3C, DM_WRITE_PAGE_SCAN_PERIOD_MODE_CFM),
    ST(0x0C3D, DM_READ_PAGE_SCAN_MODE_CFM),
    ST(0x0C3E, DM_WRITE_PAGE_SCAN_MODE_CFM),
    ST(0x0C3F, DM_SET_AFH_CHANNEL_CLASS_CFM),
    RET(0x0C42, DM_READ_INQUIRY_SCAN_TYPE_CFM, HciRetU8),
    ST(0x0C43, DM_WRITE_INQUIRY_SCAN_TYPE_CFM),
    RET(0x0C44, DM_READ_INQUIRY_MODE_CFM, HciRetU8),
    ST(0x0C45, DM_WRITE_INQUIRY_MODE_CFM),
    RET(0x0C46, DM_READ_PAGE_SCAN_TYPE_CFM, HciRetU8),
    ST(0x0C47, DM_WRITE_PAGE_SCAN_TYPE_CFM),
    RET(0x0C48, DM_READ_AFH_ASSESSMENT_MODE_CFM, HciRetU8),
    ST(0x0C49, DM_WRITE_AFH_ASSESSMENT_MODE_CFM),
    {0x0C51, DM_READ_EIR_CFM, sizeof(DmReadEirCfm), 0, 0, 0},
    ST(0x0C52, DM_WRITE_EIR_CFM),
    EV(0x0C53, DM_ENCRYPTION_KEY_REFRESH_CFM, DmEncryptionKeyRefreshCfm),
    ST(0x0C58, DM_READ_INQUIRY_TX_POWER_CFM),
    ST(0x0C59, DM_WRITE_INQUIRY_TX_POWER_CFM),
    EV(0x0C5F, DM_ENHANCED_FLUSH_CFM, DmEnhancedFlushCfm),
    RET(0x1001, DM_READ_LOCAL_VERSION_CFM, HciRetLocalVersion),
    RET(0x1004, DM_READ_LOCAL_EXT_FEATURES_CFM, HciRetExtFeatures),
    ST(0x1007, DM_READ_COUNTRY_CODE_CFM),
    RET(0x1009, DM_READ_BD_ADDR_CFM, HciRetAddr),
    ADRET(0x1401, DM_READ_FAILED_CONTACT_COUNTER_CFM, HciRetHandleU16),
    AD(0x1402, DM_RESET_FAILED_CONTACT_COUNTER_CFM),
    ADRET(0x1403, DM_GET_LINK_QUALITY_CFM, HciRetHandleU8),
    ADRET(0x1405, DM_READ_RSSI_CFM, HciRetHandleU8),
    ADRET(0x1406, DM_READ_AFH_CHANNEL_MAP_CFM, HciRetAfhMap),
    ADRET(0x1407, DM_READ_CLOCK_CFM, HciRetClock),
    ST(0x1803, DM_ENABLE_DUT_MODE_CFM),
};

} // namespace

DmRoute dmHciRoute(uint16_t type)
{
    // The upper six bits are the group and the lower ten the command. 0x0C31 gives group 3 and OCF
    // 0x31, which is 49 and within 62, so routes[48] yields DM_ROUTE_HOST_FLOW.
    uint16_t ogf = type >> 10;
    uint16_t ocf = type & 0x3FF;
    // The group is checked before it indexes GROUPS, and OCF 0 is refused because the index below
    // would become -1. Alias types end here as well: 0x7000 gives group 28.
    if (ogf < 1 || ogf > 6 || ocf == 0 || ocf > GROUPS[ogf].count)
        return DM_ROUTE_DROP;
    return GROUPS[ogf].routes[ocf - 1];
}

const DmAlias *dmAliasLookup(uint16_t type)
{
    // Null tells the caller that the type is not an alias. The scan is linear, so gaps in the
    // numbering do no harm.
    for (const DmAlias &a : ALIASES)
        if (a.alias == type)
            return &a;
    return nullptr;
}

const DmAnswerDef *dmAnswerLookup(uint16_t opcode)
{
    // Expects the real opcode, not an alias. Null is a normal result: 0x0C03 and 0x0405 have no
    // entry because their answers are built in code.
    for (const DmAnswerDef &a : ANSWERS)
        if (a.opcode == opcode)
            return &a;
    return nullptr;
}

int dmAwaitsEvent(uint16_t opcode)
{
    // Tells dmCommandStatus which accepted commands to move to the awaiting list; any other is
    // freed as soon as its status reports success. An opcode added here needs an event that later
    // takes it off the list, otherwise it stays until its link goes.
    switch (opcode) {
    case 0x0413: case 0x0415: case 0x0419: case 0x041B: case 0x041C: case 0x041D: case 0x041F:
    case 0x0801: case 0x0803: case 0x0804: case 0x0805: case 0x0806: case 0x0807: case 0x0810:
        return 1;
    default:
        return 0;
    }
}

int dmEventAnswers(uint8_t code, uint16_t opcode)
{
    // Compares kinds only: neither the link nor the event's status is looked at, so a match does
    // not prove that the event belongs to one particular command.
    switch (code) {
    case 0x08: return opcode == 0x0413;
    case 0x09: return opcode == 0x0415;
    case 0x0B: return opcode == 0x041B;
    case 0x23: return opcode == 0x041C;
    case 0x0C: return opcode == 0x041D;
    case 0x1C: return opcode == 0x041F;
    // One event code serves five commands. The range starts at 0x0803 so that 0x0802, which is not
    // among the awaited opcodes, does not match.
    case 0x14: return opcode == 0x0801 || (opcode >= 0x0803 && opcode <= 0x0806);
    case 0x0D: return opcode == 0x0807;
    case 0x21: return opcode == 0x0810;
    default: return 0;
    }
}
