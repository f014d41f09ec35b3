// Device-manager primitives (CLASS_DM): type numbers and layouts of every
// request going down to the device manager and every answer and indication
// it sends up.
//
// Two layouts:
//  - HCI-command primitives (types 0x0401-0x18FF and the 0x70xx aliases):
//    HciCmdHeader, then the command's parameters as the encoder reads them
//    (stack/hci/hci_cmd_encoder.h); commands addressed to one link begin with
//    an HciLinkPlace whose handle the device manager fills in from the
//    address.
//  - every other primitive: PrimHeader {type, QueueId of the requester or
//    the user}, then its fields. Upstream answers that report a result carry
//    an HCI status byte next.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"
#include "stack/hci/hci_cmd_encoder.h"
#include "stack/hci/hci_event_decoder.h"

// ---- type numbers -----------------------------------------------------------

enum : PrimType {
    // registration and version level
    DM_REGISTER_REQ = 0x0000,
    DM_REGISTER_CFM = 0x0001,
    // The version-level request has no user field, because the level byte takes that place. Its
    // confirmation does have one, so the two layouts must not be interchanged.
    DM_SET_BT_VERSION_REQ = 0x0002,
    DM_SET_BT_VERSION_CFM = 0x0003,

    // HCI completions, OGF 1
    DM_INQUIRY_CANCEL_CFM = 0x0421,
    // Completions keep the group bits of their command and take numbers further up in the group.
    // Some of these are also HCI opcodes: 0x0428 is the Setup Synchronous Connection command going
    // down and DM_MASTER_LINK_KEY_CFM going up. A number therefore identifies a primitive only
    // together with its direction.
    DM_PERIODIC_INQUIRY_CFM = 0x0422,
    DM_EXIT_PERIODIC_INQUIRY_CFM = 0x0423,
    // Shares its layout and its freeing with DM_INQUIRY_RESULT_RSSI_IND, although that one is
    // numbered among the newer events at 0x7816.
    DM_INQUIRY_RESULT_IND = 0x0424,
    DM_INQUIRY_CFM = 0x0425,
    DM_CHANGE_LINK_KEY_CFM = 0x0426,
    DM_RETURN_LINK_KEYS_IND = 0x0427,
    DM_MASTER_LINK_KEY_CFM = 0x0428,
    DM_REMOTE_NAME_CFM = 0x0429,
    DM_READ_REMOTE_FEATURES_CFM = 0x042A,
    DM_READ_REMOTE_VERSION_CFM = 0x042B,
    DM_READ_CLOCK_OFFSET_CFM = 0x042C,
    // OGF 2
    DM_MODE_CHANGE_IND = 0x080F,
    DM_QOS_SETUP_CFM = 0x0810,
    DM_ROLE_DISCOVERY_CFM = 0x0812,
    DM_ROLE_CHANGE_IND = 0x0813,
    DM_READ_LINK_POLICY_CFM = 0x0814,
    DM_WRITE_LINK_POLICY_CFM = 0x0815,
    // OGF 3
    DM_READ_SCO_FLOW_CONTROL_CFM = 0x0C2E,
    DM_WRITE_SCO_FLOW_CONTROL_CFM = 0x0C2F,
    DM_SET_EVENT_MASK_CFM = 0x0C40,
    DM_RESET_CFM = 0x0C41,
    DM_SET_EVENT_FILTER_CFM = 0x0C42,
    DM_FLUSH_CFM = 0x0C43,
    DM_READ_PIN_TYPE_CFM = 0x0C44,
    DM_WRITE_PIN_TYPE_CFM = 0x0C45,
    DM_CREATE_NEW_UNIT_KEY_CFM = 0x0C46,
    DM_READ_STORED_LINK_KEY_CFM = 0x0C47,
    DM_WRITE_STORED_LINK_KEY_CFM = 0x0C48,
    DM_DELETE_STORED_LINK_KEY_CFM = 0x0C49,
    DM_CHANGE_LOCAL_NAME_CFM = 0x0C4A,
    // This completion owns name blocks inside its return record, so it must be released through
    // dmFreeUpPrim. A plain pfree would lose the blocks.
    DM_READ_LOCAL_NAME_CFM = 0x0C4B,
    DM_READ_CONN_ACCEPT_TIMEOUT_CFM = 0x0C4C,
    DM_WRITE_CONN_ACCEPT_TIMEOUT_CFM = 0x0C4D,
    DM_READ_PAGE_TIMEOUT_CFM = 0x0C4E,
    DM_WRITE_PAGE_TIMEOUT_CFM = 0x0C4F,
    DM_READ_SCAN_ENABLE_CFM = 0x0C50,
    DM_WRITE_SCAN_ENABLE_CFM = 0x0C51,
    // The same number going down is the opcode of the EIR write, which owns data blocks. Passing
    // this completion to dmFreeDownPrim would make its bytes be read as block pointers.
    DM_READ_PAGE_SCAN_ACTIVITY_CFM = 0x0C52,
    DM_WRITE_PAGE_SCAN_ACTIVITY_CFM = 0x0C53,
    DM_READ_INQUIRY_SCAN_ACTIVITY_CFM = 0x0C54,
    DM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM = 0x0C55,
    DM_READ_AUTH_ENABLE_CFM = 0x0C56,
    DM_READ_ENCRYPTION_MODE_CFM = 0x0C57,
    DM_READ_CLASS_OF_DEVICE_CFM = 0x0C58,
    DM_WRITE_CLASS_OF_DEVICE_CFM = 0x0C59,
    DM_READ_VOICE_SETTING_CFM = 0x0C5A,
    DM_WRITE_VOICE_SETTING_CFM = 0x0C5B,
    DM_READ_AUTO_FLUSH_TIMEOUT_CFM = 0x0C5C,
    DM_WRITE_AUTO_FLUSH_TIMEOUT_CFM = 0x0C5D,
    DM_READ_NUM_BROADCAST_RETRANS_CFM = 0x0C5E,
    DM_WRITE_NUM_BROADCAST_RETRANS_CFM = 0x0C5F,
    DM_READ_HOLD_MODE_ACTIVITY_CFM = 0x0C60,
    DM_WRITE_HOLD_MODE_ACTIVITY_CFM = 0x0C61,
    DM_READ_TX_POWER_LEVEL_CFM = 0x0C62,
    DM_SET_HOST_FLOW_CONTROL_CFM = 0x0C63,
    DM_HOST_BUFFER_SIZE_CFM = 0x0C64, // never sent
    DM_READ_LINK_SUPERVISION_TIMEOUT_CFM = 0x0C65,
    DM_WRITE_LINK_SUPERVISION_TIMEOUT_CFM = 0x0C66,
    DM_READ_NUM_SUPPORTED_IAC_CFM = 0x0C67,
    // The LAP blocks hang off the return record and are released by dmFreeUpPrim, as with the
    // local name.
    DM_READ_CURRENT_IAC_LAP_CFM = 0x0C68,
    DM_WRITE_CURRENT_IAC_LAP_CFM = 0x0C69,
    DM_READ_PAGE_SCAN_PERIOD_MODE_CFM = 0x0C6A,
    DM_WRITE_PAGE_SCAN_PERIOD_MODE_CFM = 0x0C6B,
    DM_READ_PAGE_SCAN_MODE_CFM = 0x0C6C,
    DM_WRITE_PAGE_SCAN_MODE_CFM = 0x0C6D,
    // OGF 4
    DM_READ_LOCAL_VERSION_CFM = 0x100B,
    DM_READ_LOCAL_FEATURES_CFM = 0x100C,
    DM_READ_COUNTRY_CODE_CFM = 0x100D,
    DM_READ_BD_ADDR_CFM = 0x100E,
    // OGF 5
    DM_READ_FAILED_CONTACT_COUNTER_CFM = 0x1407,
    DM_RESET_FAILED_CONTACT_COUNTER_CFM = 0x1408,
    DM_GET_LINK_QUALITY_CFM = 0x1409,
    DM_READ_RSSI_CFM = 0x140A,
    // OGF 6
    DM_ENABLE_DUT_MODE_CFM = 0x1808,

    // L2CAP side of ACL management (queue registered by L2CAP)
    DM_L2CAP_REGISTER_REQ = 0x2001,
    DM_L2CAP_REGISTER_CFM = 0x2002,
    DM_L2CAP_ACL_OPEN_REQ = 0x2003,
    DM_L2CAP_ACL_OPEN_CFM = 0x2004,
    DM_L2CAP_ACL_OPENED_IND = 0x2005,
    DM_L2CAP_ACL_CLOSE_REQ = 0x2006,
    DM_L2CAP_ACL_CLOSED_IND = 0x2007,
    DM_L2CAP_BUFFER_IND = 0x2008,
    DM_L2CAP_COMPLETED_PACKETS_IND = 0x2009,
    // Although listed with the L2CAP primitives, this number lies in the ACL group: 0x280B masked
    // with 0xFC00 gives 0x2800. It fills the place between 0x280A and 0x280C in the list below, so
    // it is not free for a new ACL primitive.
    DM_L2CAP_HOST_FLOW_IND = 0x280B,
    // This is a plain HCI opcode, group 3 and command 0x35, and not part of the 0x20xx numbering
    // around it. It owns blocks of its own that dmFreeDownPrim releases.
    DM_HOST_NUM_COMPLETED_PACKETS_REQ = 0x0C35,

    // ACL and link-parameter cache
    DM_WRITE_CACHED_PAGE_MODE_REQ = 0x2801,
    DM_WRITE_CACHED_CLOCK_OFFSET_REQ = 0x2802,
    DM_CLEAR_PARAM_CACHE_REQ = 0x2803,
    DM_SET_DEFAULT_LINK_POLICY_REQ = 0x2804,
    DM_ACL_OPEN_REQ = 0x2805,
    DM_ACL_CLOSE_REQ = 0x2806,
    DM_WRITE_CACHED_PAGE_MODE_CFM = 0x2808,
    DM_WRITE_CACHED_CLOCK_OFFSET_CFM = 0x2809,
    DM_CLEAR_PARAM_CACHE_CFM = 0x280A,
    DM_ACL_OPEN_CFM = 0x280C,
    DM_ACL_OPENED_IND = 0x280D,
    DM_ACL_CLOSED_IND = 0x280E,

    // security manager requests (the low nine bits index one table)
    DM_SM_SSP_LINK_KEY_REQUEST_RES = 0x2C00,
    DM_SM_SET_DEFAULT_SECURITY_REQ = 0x2C01,
    DM_SM_REGISTER_REQ = 0x2C02,
    DM_SM_UNREGISTER_REQ = 0x2C03,
    DM_SM_REGISTER_OUTGOING_REQ = 0x2C04,
    DM_SM_UNREGISTER_OUTGOING_REQ = 0x2C05,
    DM_SM_ACCESS_REQ = 0x2C06,
    DM_SM_SET_SECURITY_MODE_REQ = 0x2C07,
    DM_SM_ADD_DEVICE_REQ = 0x2C08,
    DM_SM_REMOVE_DEVICE_REQ = 0x2C09,
    DM_SM_LINK_KEY_REQUEST_RES = 0x2C0A,
    DM_SM_PIN_REQUEST_RES = 0x2C0B,
    DM_SM_AUTHORISE_RES = 0x2C0C,
    DM_SM_AUTHENTICATE_REQ = 0x2C0D,
    DM_SM_ENCRYPT_REQ = 0x2C0E,
    DM_SM_REGISTER_LISTENER_REQ = 0x2C0F,
    // Bit 9 is set in the 0x2Exx numbers but lies outside the nine index bits. 0x2E08 therefore
    // gives index 8, the same as DM_SM_ADD_DEVICE_REQ at 0x2C08, and the two also share one
    // layout. A handler that must tell them apart has to look at the full type.
    DM_SM_SSP_ADD_DEVICE_REQ = 0x2E08,
    // Continues the index sequence: 0x2E10 gives 0x10, right after the 0x0F of
    // DM_SM_REGISTER_LISTENER_REQ. The requests that follow run up to index 0x15, so a new one
    // must not reuse an index in that range by accident.
    DM_SM_SSP_CONFIG_REQ = 0x2E10,
    DM_SM_IO_CAPABILITY_REQUEST_RES = 0x2E11,
    DM_SM_BONDING_REQ = 0x2E12,
    DM_SM_BONDING_CANCEL_REQ = 0x2E13,
    DM_SM_READ_DEVICE_REQ = 0x2E14,
    DM_SM_IO_CAPABILITY_REQUEST_NEG_RES = 0x2E15,
    // security manager upstream
    DM_SM_ACCESS_CFM = 0x2C12,
    DM_SM_SET_SECURITY_MODE_CFM = 0x2C13,
    DM_SM_ADD_DEVICE_CFM = 0x2C14,
    DM_SM_REMOVE_DEVICE_CFM = 0x2C15,
    DM_SM_LINK_KEY_REQUEST_IND = 0x2C16,
    DM_SM_PIN_REQUEST_IND = 0x2C17,
    DM_SM_LINK_KEY_IND = 0x2C18,
    DM_SM_AUTHORISE_IND = 0x2C19,
    DM_SM_AUTHENTICATE_CFM = 0x2C1A,
    DM_SM_ENCRYPT_CFM = 0x2C1B,
    DM_SM_ENCRYPTION_CHANGE_IND = 0x2C1C,
    DM_SM_CHANNEL_LIST_IND = 0x2C1D,
    DM_SM_SSP_CONFIG_CFM = 0x2C1E,
    DM_SM_READ_LOCAL_OOB_DATA_CFM = 0x2C1F,
    DM_SM_SSP_ADD_DEVICE_CFM = 0x2C20,
    DM_SM_IO_CAPABILITY_RESPONSE_IND = 0x2C21,
    DM_SM_IO_CAPABILITY_REQUEST_IND = 0x2C22,
    DM_SM_SIMPLE_PAIRING_COMPLETE_IND = 0x2C23,
    DM_SM_USER_CONFIRM_REQUEST_IND = 0x2C24,
    DM_SM_USER_PASSKEY_REQUEST_IND = 0x2C25,
    DM_SM_SSP_LINK_KEY_REQUEST_IND = 0x2C26,
    DM_SM_USER_PASSKEY_NOTIFICATION_IND = 0x2C27,
    DM_SM_KEYPRESS_NOTIFICATION_IND = 0x2C28,
    DM_SM_BONDING_CFM = 0x2C29,
    DM_SM_READ_DEVICE_CFM = 0x2C2A,
    DM_SM_ACCESS_IND = 0x2C2B,

    // configuration flags and ACL notifications
    DM_CONFIG_FLAGS_REQ = 0x3000,
    DM_CONFIG_FLAGS_CFM = 0x3001,
    DM_CONFIG_FLAGS_QUERY_REQ = 0x3002,
    DM_CONFIG_FLAGS_QUERY_CFM = 0x3003,
    DM_ACL_CONNECTED_IND = 0x3004,
    DM_ACL_DISCONNECTED_IND = 0x3005,
    DM_ACL_DETACH_REQ = 0x3006,

    // aliases of newer HCI commands (converted to their opcodes)
    DM_CREATE_CONNECTION_CANCEL_REQ = 0x7000,
    DM_REMOTE_NAME_CANCEL_REQ = 0x7001,
    DM_READ_REMOTE_EXT_FEATURES_REQ = 0x7002,
    DM_READ_LMP_HANDLE_REQ = 0x7003,
    DM_READ_DEFAULT_LINK_POLICY_REQ = 0x7004,
    DM_WRITE_DEFAULT_LINK_POLICY_REQ = 0x7005,
    DM_FLOW_SPEC_REQ = 0x7006,
    DM_SET_AFH_CHANNEL_CLASS_REQ = 0x7007,
    DM_READ_INQUIRY_SCAN_TYPE_REQ = 0x7008,
    DM_WRITE_INQUIRY_SCAN_TYPE_REQ = 0x7009,
    DM_READ_INQUIRY_MODE_REQ = 0x700A,
    DM_WRITE_INQUIRY_MODE_REQ = 0x700B,
    DM_READ_PAGE_SCAN_TYPE_REQ = 0x700C,
    DM_WRITE_PAGE_SCAN_TYPE_REQ = 0x700D,
    DM_READ_AFH_ASSESSMENT_MODE_REQ = 0x700E,
    DM_WRITE_AFH_ASSESSMENT_MODE_REQ = 0x700F,
    DM_READ_LOCAL_EXT_FEATURES_REQ = 0x7010,
    DM_READ_AFH_CHANNEL_MAP_REQ = 0x7011,
    DM_READ_CLOCK_REQ = 0x7012,
    DM_SNIFF_SUBRATING_REQ = 0x7016,
    DM_READ_EIR_REQ = 0x7017,
    // After conversion this request carries opcode 0x0C52, which is why dmFreeDownPrim accepts
    // both numbers for the same layout.
    DM_WRITE_EIR_REQ = 0x7018,
    DM_ENHANCED_FLUSH_REQ = 0x7019,
    DM_USER_CONFIRM_REPLY_REQ = 0x701A,
    DM_USER_CONFIRM_NEG_REPLY_REQ = 0x701B,
    DM_USER_PASSKEY_REPLY_REQ = 0x701C,
    DM_USER_PASSKEY_NEG_REPLY_REQ = 0x701D,
    DM_READ_LOCAL_OOB_DATA_REQ = 0x701E,
    DM_SEND_KEYPRESS_NOTIFICATION_REQ = 0x701F,
    DM_READ_INQUIRY_TX_POWER_REQ = 0x7020,
    DM_WRITE_INQUIRY_TX_POWER_REQ = 0x7021,
    DM_ENCRYPTION_KEY_REFRESH_REQ = 0x7022,
    // completions of the aliases and newer events
    DM_CREATE_CONNECTION_CANCEL_CFM = 0x7800,
    DM_REMOTE_NAME_CANCEL_CFM = 0x7801,
    DM_READ_REMOTE_EXT_FEATURES_CFM = 0x7802,
    DM_READ_LMP_HANDLE_CFM = 0x7803,
    DM_READ_DEFAULT_LINK_POLICY_CFM = 0x7804,
    DM_WRITE_DEFAULT_LINK_POLICY_CFM = 0x7805,
    DM_FLOW_SPEC_CFM = 0x7806,
    DM_SET_AFH_CHANNEL_CLASS_CFM = 0x7807,
    DM_READ_INQUIRY_SCAN_TYPE_CFM = 0x7808,
    DM_WRITE_INQUIRY_SCAN_TYPE_CFM = 0x7809,
    DM_READ_INQUIRY_MODE_CFM = 0x780A,
    DM_WRITE_INQUIRY_MODE_CFM = 0x780B,
    DM_READ_PAGE_SCAN_TYPE_CFM = 0x780C,
    DM_WRITE_PAGE_SCAN_TYPE_CFM = 0x780D,
    DM_READ_AFH_ASSESSMENT_MODE_CFM = 0x780E,
    DM_WRITE_AFH_ASSESSMENT_MODE_CFM = 0x780F,
    DM_READ_LOCAL_EXT_FEATURES_CFM = 0x7810,
    DM_READ_AFH_CHANNEL_MAP_CFM = 0x7811,
    DM_READ_CLOCK_CFM = 0x7812,
    // By the plus-0x800 pattern this would answer 0x7016, the sniff subrating request, but it is
    // an inquiry event. That request is confirmed by 0x7841.
    DM_INQUIRY_RESULT_RSSI_IND = 0x7816,
    DM_SNIFF_SUBRATING_IND = 0x7840,
    DM_SNIFF_SUBRATING_CFM = 0x7841,
    DM_READ_EIR_CFM = 0x7842,
    DM_WRITE_EIR_CFM = 0x7843,
    // Owns EIR blocks directly in the primitive, which dmFreeUpPrim releases.
    DM_EXTENDED_INQUIRY_RESULT_IND = 0x7844,
    DM_ENHANCED_FLUSH_CFM = 0x7845,
    DM_READ_INQUIRY_TX_POWER_CFM = 0x7846,
    DM_WRITE_INQUIRY_TX_POWER_CFM = 0x7847,
    DM_LINK_SUPERVISION_TIMEOUT_IND = 0x7848,
    DM_REMOTE_HOST_FEATURES_IND = 0x7849,
    DM_ENCRYPTION_KEY_REFRESH_CFM = 0x784A,

    // link power-mode table
    DM_LINK_POWER_TABLE_REQ = 0x7900,
    DM_LINK_POWER_TABLE_CFM = 0x7901,

    // synchronous connections
    DM_SYNC_REGISTER_REQ = 0x7C01,
    // Unregistering reuses the register layout, as do both confirmations, so these four primitives
    // differ only in their type.
    DM_SYNC_UNREGISTER_REQ = 0x7C02,
    DM_SYNC_CONNECT_REQ = 0x7C03,
    DM_SYNC_CONNECT_CFM = 0x7C04,
    DM_SYNC_CONNECT_COMPLETE_IND = 0x7C05,
    DM_SYNC_CONNECT_IND = 0x7C06,
    DM_SYNC_CONNECT_RES = 0x7C07,
    DM_SYNC_DISCONNECT_REQ = 0x7C08,
    DM_SYNC_DISCONNECT_IND = 0x7C09,
    DM_SYNC_DISCONNECT_CFM = 0x7C0A,
    DM_SYNC_REGISTER_CFM = 0x7C0B,
    DM_SYNC_UNREGISTER_CFM = 0x7C0C,
    DM_SYNC_RENEGOTIATE_REQ = 0x7C0D,
    DM_SYNC_RENEGOTIATE_IND = 0x7C0E,
    DM_SYNC_RENEGOTIATE_CFM = 0x7C0F,
};

// Groups of the downstream dispatch.
#define DM_GROUP_MASK 0xFC00u
// Together with DM_GROUP_MASK this splits a type into two disjoint parts. For 0x0C13 the group is
// 0x0C00 and the command number is 0x13.
#define DM_OCF_MASK 0x03FFu
#define DM_ALIAS_FIRST 0x7000u
// The last alias is inclusive. The completions at 0x78xx and the power table at 0x79xx lie above
// it, so they fall outside the range.
#define DM_ALIAS_LAST 0x70FFu
#define DM_SYNC_FIRST 0x7C00u
#define DM_GROUP_ACL 0x2800u
// The group mask keeps both security ranges together: 0x2C08 and 0x2E08 each give 0x2C00, because
// bit 9 is not part of the mask.
#define DM_GROUP_SM 0x2C00u
#define DM_GROUP_CONFIG 0x3000u
// Nine bits allow indices 0 to 511, far more than the requests use, so an index must be checked
// against the table's size before it is used.
#define DM_SM_INDEX_MASK 0x01FFu

// HCI status codes the device manager reports itself.
#define DM_STATUS_SUCCESS 0x00
#define DM_STATUS_UNKNOWN_COMMAND 0x01
// Reported when a request by address finds no ACL to that device. In DmAddrCfm the fields after
// the status are then zero, so a receiver must test the status before using the address.
#define DM_STATUS_NO_CONNECTION 0x02
#define DM_STATUS_AUTH_FAILURE 0x05
#define DM_STATUS_KEY_MISSING 0x06
#define DM_STATUS_REJECTED_LIMITED 0x0D
#define DM_STATUS_INVALID_PARAMS 0x12
#define DM_STATUS_COMMAND_DISALLOWED 0x0C
#define DM_STATUS_UNSUPPORTED_REMOTE 0x1A
#define DM_STATUS_UNSPECIFIED 0x1F
#define DM_STATUS_HOST_TIMEOUT 0x16

// ---- common heads -------------------------------------------------------------

// Upstream answer reporting a result: type, user, HCI status.
struct DmStatusHead {
    // The type must stay the first member of each primitive, because dmFreeUpPrim and
    // dmFreeDownPrim read it through a bare pointer before they know the layout.
    PrimType type;
    uint16_t user;
    // Layouts that begin with these three members in this order can have their status read alike.
    // Several indications further down put the address first, so check the layout before relying
    // on this.
    uint8_t status;
};

// Upstream answer of a command sent by address: the address follows the
// status (a by-address request without ACL is answered with status 2 and
// the rest zero).
struct DmAddrCfm {
    PrimType type;
    uint16_t user;
    uint8_t status;
    BdAddr addr;
};

// HCI completion carrying the command's return record as the decoder
// holds it (stack/hci/hci_event_decoder.h).
template <typename Ret> struct DmRetCfm {
    PrimType type;
    uint16_t user;
    uint8_t status;
    // The record is embedded by value, but it may hold pointers to owned blocks, as it does for
    // the local name and the current LAPs. Copying such a completion copies the pointers and not
    // the blocks, so just one of the copies may be freed.
    Ret ret;
};
// The same for a command sent by address.
template <typename Ret> struct DmAddrRetCfm {
    PrimType type;
    uint16_t user;
    uint8_t status;
    // The address precedes the record, so ret does not start where it does in DmRetCfm. A
    // completion must be read through the template that matches how its command was sent.
    BdAddr addr;
    Ret ret;
};

// ---- registration and version level --------------------------------------------

struct DmRegisterReq { PrimType type; uint16_t user; };
struct DmRegisterCfm { PrimType type; uint16_t user; };
// The level byte stands in place of the second field.
struct DmSetBtVersionReq { PrimType type; uint8_t level; uint8_t spare; };
// The level stands behind the user here, while in the request it directly follows the type. The
// status is the last field and not the third, so DmStatusHead does not fit this primitive.
struct DmSetBtVersionCfm { PrimType type; uint16_t user; uint8_t level; uint8_t status; };

// ---- HCI pass-through requests (rule: HciCmdHeader + encoder parameters) ----------

struct DmHciNoParamReq { HciCmdHeader hdr; };                     // commands without parameters
struct DmHciLinkReq { HciCmdHeader hdr; HciLinkPlace link; };     // one-link commands without more
// The request builders set the handle to 0xFFFF and supply the address. The handle is usable only
// after the device manager has filled it in.
struct DmHciAddrReq { HciCmdHeader hdr; BdAddr addr; };           // BD_ADDR-only commands
// For commands that name a device without needing a handle, such as pairing replies and the
// cancelling of a connection attempt. There is no link place here, so nothing is filled in later.
struct DmHciU8Req { HciCmdHeader hdr; uint8_t value; };
// These small layouts are shared by many commands through the aliases below. Adding or reordering
// a field in one of them changes the parameters of each command that uses it.
struct DmHciU16Req { HciCmdHeader hdr; uint16_t value; };
struct DmHciLinkU8Req { HciCmdHeader hdr; HciLinkPlace link; uint8_t value; };
struct DmHciLinkU16Req { HciCmdHeader hdr; HciLinkPlace link; uint16_t value; };
// The value follows a bare address here and a link place in DmHciLinkU8Req, so the two are not
// interchangeable even though both name a device and a byte.
struct DmHciAddrU8Req { HciCmdHeader hdr; BdAddr addr; uint8_t value; };

// A LAP has 24 bits, so the top byte of this 32-bit field carries no part of it.
struct DmInquiryReq { HciCmdHeader hdr; uint32_t lap; uint8_t inquiryLength; uint8_t numResponses; };
using DmInquiryCancelReq = DmHciNoParamReq;
// The maximum stands before the minimum, as it also does in the hold, sniff and park requests.
// Both have the same type, so swapping them compiles without complaint.
struct DmPeriodicInquiryReq { HciCmdHeader hdr; uint16_t maxPeriod; uint16_t minPeriod; uint32_t lap; uint8_t inquiryLength; uint8_t numResponses; };
using DmExitPeriodicInquiryReq = DmHciNoParamReq;
struct DmCreateConnectionReq {     // built by the device manager itself
    HciCmdHeader hdr;
    BdAddr addr;
    uint16_t packetTypes;
    // The repetition mode comes before the page-scan mode here and in DmRemoteNameReq. The cache
    // request DmWriteCachedPageModeReq holds the two bytes the other way round, so copy them by
    // name.
    uint8_t pageScanRepMode;
    uint8_t pageScanMode;
    uint16_t clockOffset;
    uint8_t allowRoleSwitch;
};
struct DmDisconnectReq { HciCmdHeader hdr; HciLinkPlace link; uint8_t reason; };
struct DmAcceptConnectionReq { HciCmdHeader hdr; BdAddr addr; uint8_t role; };
struct DmRejectConnectionReq { HciCmdHeader hdr; BdAddr addr; uint8_t reason; };
// The key is held inline, so this primitive owns no separate block and the default branch of
// dmFreeDownPrim is enough for it.
struct DmLinkKeyReplyReq { HciCmdHeader hdr; BdAddr addr; uint8_t key[16]; };
using DmLinkKeyNegReplyReq = DmHciAddrReq;
// The PIN array has a fixed size and no terminator. pinLength says how many of the 16 bytes count.
struct DmPinReplyReq { HciCmdHeader hdr; BdAddr addr; uint8_t pinLength; uint8_t pin[16]; };
using DmPinNegReplyReq = DmHciAddrReq;
struct DmChangeConnPacketTypeReq { HciCmdHeader hdr; HciLinkPlace link; uint16_t packetTypes; };
using DmAuthRequestedReq = DmHciLinkReq;
struct DmSetEncryptionReq { HciCmdHeader hdr; HciLinkPlace link; uint8_t enable; };
using DmChangeLinkKeyReq = DmHciLinkReq;
struct DmMasterLinkKeyReq { HciCmdHeader hdr; uint8_t keyFlag; };
struct DmRemoteNameReq { HciCmdHeader hdr; BdAddr addr; uint8_t pageScanRepMode; uint8_t pageScanMode; uint16_t clockOffset; };
using DmReadRemoteFeaturesReq = DmHciLinkReq;
using DmReadRemoteVersionReq = DmHciLinkReq;
using DmReadClockOffsetReq = DmHciLinkReq;
struct DmSetupSyncReq {
    // An outgoing synchronous connection is set up over an existing ACL, so it is addressed by
    // link. The accepting counterpart below names the device by address instead.
    HciCmdHeader hdr;
    HciLinkPlace link;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSetting;
    uint8_t retxEffort;
    uint16_t packetTypes;
};
struct DmAcceptSyncReq {
    HciCmdHeader hdr;
    BdAddr addr;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    // Takes the place that voiceSetting has in DmSetupSyncReq; the remaining parameters keep the
    // same order in both requests.
    uint16_t contentFormat;
    uint8_t retxEffort;
    uint16_t packetTypes;
};
struct DmRejectSyncReq { HciCmdHeader hdr; BdAddr addr; uint8_t reason; };
struct DmIoCapReplyReq { HciCmdHeader hdr; BdAddr addr; uint8_t ioCapability; uint8_t oobPresent; uint8_t authRequirements; };
struct DmIoCapNegReplyReq { HciCmdHeader hdr; BdAddr addr; uint8_t reason; };
// Both values are inline copies of 16 bytes. The security answer DmSmIoCapabilityRequestRes keeps
// them as owned pointers, so moving data from there means copying the bytes and not the pointers.
struct DmRemoteOobReplyReq { HciCmdHeader hdr; BdAddr addr; uint8_t hashC[16]; uint8_t randR[16]; };
using DmRemoteOobNegReplyReq = DmHciAddrReq;

struct DmHoldModeReq { HciCmdHeader hdr; HciLinkPlace link; uint16_t maxInterval; uint16_t minInterval; };
struct DmSniffModeReq { HciCmdHeader hdr; HciLinkPlace link; uint16_t maxInterval; uint16_t minInterval; uint16_t attempt; uint16_t timeout; };
using DmExitSniffModeReq = DmHciLinkReq;
struct DmParkModeReq { HciCmdHeader hdr; HciLinkPlace link; uint16_t beaconMax; uint16_t beaconMin; };
using DmExitParkModeReq = DmHciLinkReq;
// The parameters from flags to delayVariation stand in the same order as in DmQosSetupCfm, so the
// granted values can be compared field by field with the requested ones.
struct DmQosSetupReq {
    HciCmdHeader hdr;
    HciLinkPlace link;
    uint8_t flags;
    uint8_t serviceType;
    uint32_t tokenRate;
    uint32_t peakBandwidth;
    uint32_t latency;
    uint32_t delayVariation;
};
using DmRoleDiscoveryReq = DmHciLinkReq;
struct DmSwitchRoleReq { HciCmdHeader hdr; BdAddr addr; uint8_t role; };
using DmReadLinkPolicyReq = DmHciLinkReq;
// `policyIndex` is read by the device manager (5: keep the current index)
// and not sent.
struct DmWriteLinkPolicyReq { HciCmdHeader hdr; HciLinkPlace link; uint16_t settings; uint8_t policyIndex; };
// Close to the QoS request but not compatible with it: a direction follows the flags, a bucket
// size follows the token rate, and the list ends at the latency without a delay variation.
struct DmFlowSpecReq {
    HciCmdHeader hdr;
    HciLinkPlace link;
    uint8_t flags;
    uint8_t direction;
    uint8_t serviceType;
    uint32_t tokenRate;
    uint32_t tokenBucketSize;
    uint32_t peakBandwidth;
    uint32_t latency;
};
struct DmSniffSubratingReq { HciCmdHeader hdr; HciLinkPlace link; uint16_t maxLatency; uint16_t minRemoteTimeout; uint16_t minLocalTimeout; };

// The 64-bit event mask is split into two words. Bit 40 of the mask, for example, is bit 8 of
// maskHigh.
struct DmSetEventMaskReq { HciCmdHeader hdr; uint32_t maskLow; uint32_t maskHigh; };
using DmSetEventFilterReq = HciSetEventFilterPrim;
using DmWriteStoredLinkKeyReq = HciWriteStoredLinkKeyPrim;
// The address field exists even when all keys are to go, and dmSendDeleteStoredLinkKeyReq fills it
// in both cases.
struct DmDeleteStoredLinkKeyReq { HciCmdHeader hdr; BdAddr addr; uint8_t deleteAll; };
using DmChangeLocalNameReq = HciWriteLocalNamePrim;
using DmReadLocalNameReq = DmHciNoParamReq;
using DmWritePageTimeoutReq = DmHciU16Req;
using DmReadScanEnableReq = DmHciNoParamReq;
using DmWriteScanEnableReq = DmHciU8Req;
// Page scan and inquiry scan share this layout. Just the type tells them apart, 0x0C1C for the
// first and 0x0C1E for the second.
struct DmWriteScanActivityReq { HciCmdHeader hdr; uint16_t interval; uint16_t window; };
using DmWritePageScanActivityReq = DmWriteScanActivityReq;
using DmWriteInquiryScanActivityReq = DmWriteScanActivityReq;
using DmWriteAuthEnableReq = DmHciU8Req;
using DmWriteEncryptionModeReq = DmHciU8Req;
using DmReadClassOfDeviceReq = DmHciNoParamReq;
struct DmWriteClassOfDeviceReq { HciCmdHeader hdr; uint32_t cod; };
using DmWriteVoiceSettingReq = DmHciU16Req;
using DmWriteAutoFlushTimeoutReq = DmHciLinkU16Req;
using DmReadTxPowerLevelReq = DmHciLinkU8Req;
using DmSetHostFlowControlReq = DmHciU8Req;
// The SCO length is a single byte between 16-bit fields, so the compiler may pad behind it. The
// fields must be encoded one by one and not copied as a block.
struct DmHostBufferSizeReq { HciCmdHeader hdr; uint16_t aclLength; uint8_t scoLength; uint16_t aclCount; uint16_t scoCount; };
using DmHostNumCompletedPacketsReq = HciHostNumCompletedPrim;
using DmReadLinkSupervisionTimeoutReq = DmHciLinkReq;
using DmWriteLinkSupervisionTimeoutReq = DmHciLinkU16Req;
using DmReadNumSupportedIacReq = DmHciNoParamReq;
using DmReadCurrentIacLapReq = DmHciNoParamReq;
using DmWriteCurrentIacLapReq = HciWriteIacLapPrim;
using DmWriteSspModeReq = DmHciU8Req;
using DmWriteSspDebugModeReq = DmHciU8Req;
using DmReadLocalVersionReq = DmHciNoParamReq;
using DmReadLocalFeaturesReq = DmHciNoParamReq;
using DmReadBufferSizeReq = DmHciNoParamReq;
using DmReadBdAddrReq = DmHciNoParamReq;
using DmReadFailedContactCounterReq = DmHciLinkReq;
using DmGetLinkQualityReq = DmHciLinkReq;
using DmReadRssiReq = DmHciLinkReq;
using DmEnableDutModeReq = DmHciNoParamReq;

// Alias requests (their type is converted to the opcode before sending).
using DmCreateConnectionCancelReq = DmHciAddrReq;
using DmRemoteNameCancelReq = DmHciAddrReq;
using DmReadRemoteExtFeaturesReq = DmHciLinkU8Req;   // page
struct DmSetAfhChannelClassReq { HciCmdHeader hdr; uint8_t map[10]; };
using DmWriteInquiryScanTypeReq = DmHciU8Req;
using DmWriteInquiryModeReq = DmHciU8Req;
using DmWritePageScanTypeReq = DmHciU8Req;
using DmReadAfhAssessmentModeReq = DmHciNoParamReq;
using DmWriteAfhAssessmentModeReq = DmHciU8Req;
using DmReadLocalExtFeaturesReq = DmHciU8Req;        // page
using DmReadAfhChannelMapReq = DmHciLinkReq;
using DmReadClockReq = DmHciLinkU8Req;               // which clock
using DmWriteEirReq = HciWriteEirPrim;
using DmUserConfirmReplyReq = DmHciAddrReq;
using DmUserConfirmNegReplyReq = DmHciAddrReq;
// A passkey has at most six decimal digits, so it is a number from 0 to 999999 and not a string;
// leading zeros must be restored for display.
struct DmUserPasskeyReplyReq { HciCmdHeader hdr; BdAddr addr; uint32_t passkey; };
using DmUserPasskeyNegReplyReq = DmHciAddrReq;
using DmReadLocalOobDataReq = DmHciNoParamReq;
using DmSendKeypressNotificationReq = DmHciAddrU8Req;
using DmEnhancedFlushReq = DmHciLinkU8Req;
using DmEncryptionKeyRefreshReq = DmHciLinkReq;

// ---- HCI completions and event indications (upstream) -------------------------

using DmHciStatusCfm = DmStatusHead;                  // commands without return parameters
using DmInquiryCfm = DmStatusHead;
struct DmInquiryResultInd {                           // also DmInquiryResultRssiInd
    PrimType type;
    uint16_t user;
    // Freeing does not use this count: dmFreeUpPrim goes by the non-null slots of the array.
    // Unused slots must therefore be null and never left uninitialised.
    uint8_t count;
    HciInquiryResponse *blocks[HCI_INQ_BLOCKS];       // owned, null after the last
};
using DmInquiryResultRssiInd = DmInquiryResultInd;
using DmChangeLinkKeyCfm = DmAddrCfm;
// Carries no status byte: the count follows the user directly. The slots hold separately owned key
// records, and dmFreeUpPrim releases the non-null ones.
struct DmReturnLinkKeysInd { PrimType type; uint16_t user; uint8_t count; HciEvKeyRecord *keys[HCI_RETURN_KEYS_MAX]; };
struct DmMasterLinkKeyCfm { PrimType type; uint16_t user; uint8_t status; uint8_t keyFlag; };
// A remote name of 40 characters loses its last 8 here and fills the array without a zero byte.
// Code that prints or copies the name must limit itself to 32 bytes and add its own terminator.
#define DM_REMOTE_NAME_LEN 32
// The first 32 name bytes, without a terminator of their own.
struct DmRemoteNameCfm { PrimType type; uint16_t user; uint8_t status; BdAddr addr; uint8_t name[DM_REMOTE_NAME_LEN]; };
struct DmReadRemoteFeaturesCfm { PrimType type; uint16_t user; uint8_t status; BdAddr addr; uint8_t features[8]; };
// version is one byte and the other two are 16-bit values, so padding may follow it. Access the
// fields by name and do not map them onto the event's bytes.
struct DmReadRemoteVersionCfm { PrimType type; uint16_t user; uint8_t status; BdAddr addr; uint8_t version; uint16_t manufacturer; uint16_t subversion; };
struct DmReadClockOffsetCfm { PrimType type; uint16_t user; uint8_t status; BdAddr addr; uint16_t clockOffset; };
struct DmModeChangeInd { PrimType type; uint16_t user; uint8_t status; BdAddr addr; uint8_t mode; uint16_t interval; };
struct DmQosSetupCfm {
    PrimType type;
    uint16_t user;
    uint8_t status;
    BdAddr addr;
    uint8_t flags;
    uint8_t serviceType;
    uint32_t tokenRate;
    uint32_t peakBandwidth;
    uint32_t latency;
    uint32_t delayVariation;
};
using DmRoleDiscoveryCfm = DmAddrRetCfm<HciRetRole>;
struct DmRoleChangeInd { PrimType type; uint16_t user; uint8_t status; BdAddr addr; uint8_t role; };
using DmReadLinkPolicyCfm = DmAddrRetCfm<HciRetHandleU16>;
using DmWriteLinkPolicyCfm = DmAddrRetCfm<HciRetHandle>;
// Repeats the fields of DmFlowSpecReq in the same order, with the status and address in front in
// place of the header and link.
struct DmFlowSpecCfm {
    PrimType type;
    uint16_t user;
    uint8_t status;
    BdAddr addr;
    uint8_t flags;
    uint8_t direction;
    uint8_t serviceType;
    uint32_t tokenRate;
    uint32_t tokenBucketSize;
    uint32_t peakBandwidth;
    uint32_t latency;
};
// page says which eight feature bytes these are and maxPage how far the pages go, so a reader can
// ask for the next page while page is below maxPage.
struct DmReadRemoteExtFeaturesCfm { PrimType type; uint16_t user; uint8_t status; BdAddr addr; uint8_t page; uint8_t maxPage; uint8_t features[8]; };
struct DmSniffSubratingInd {
    PrimType type;
    uint16_t user;
    // The address stands before the status here, the reverse of DmAddrCfm. Reading this indication
    // through DmStatusHead would take an address byte for the status.
    BdAddr addr;
    uint8_t status;
    uint16_t maxTxLatency;
    uint16_t maxRxLatency;
    uint16_t minRemoteTimeout;
    uint16_t minLocalTimeout;
};
struct DmExtendedInquiryResultInd {
    PrimType type;
    uint16_t user;
    // There is no status, and one primitive describes a single device, in contrast to the block
    // lists of DmInquiryResultInd.
    BdAddr addr;
    uint8_t pageScanRepMode;
    uint8_t pageScanMode;
    uint32_t cod;
    uint16_t clockOffset;
    // Signal strength is in dBm and usually negative, so the field must stay signed: the byte 0xC4
    // means -60 and would read as 196 if unsigned.
    int8_t rssi;
    uint8_t *eir[HCI_EV_NAME_BLOCKS];                 // owned, null after the last
};
using DmEncryptionKeyRefreshCfm = DmAddrCfm;
// An event without a status byte: the address follows the user at once, so neither DmStatusHead
// nor DmAddrCfm applies.
struct DmLinkSupervisionTimeoutInd { PrimType type; uint16_t user; BdAddr addr; uint16_t timeout; };
using DmEnhancedFlushCfm = DmAddrCfm;
struct DmRemoteHostFeaturesInd { PrimType type; uint16_t user; BdAddr addr; uint8_t features[8]; };

// Completions with return records, by the decoder's return layouts.
using DmSetEventMaskCfm = DmStatusHead;
using DmResetCfm = DmStatusHead;
using DmWriteStoredLinkKeyCfm = DmRetCfm<HciRetU8>;       // number written
using DmDeleteStoredLinkKeyCfm = DmRetCfm<HciRetU16>;     // number deleted
using DmReadLocalNameCfm = DmRetCfm<HciRetLocalName>;     // name blocks owned
using DmReadScanEnableCfm = DmRetCfm<HciRetU8>;
using DmReadClassOfDeviceCfm = DmRetCfm<HciRetClass>;
using DmWriteAutoFlushTimeoutCfm = DmAddrRetCfm<HciRetHandle>;
using DmReadTxPowerLevelCfm = DmAddrRetCfm<HciRetTxPower>;
using DmSetHostFlowControlCfm = DmStatusHead;
using DmReadLinkSupervisionTimeoutCfm = DmAddrRetCfm<HciRetHandleU16>;
using DmWriteLinkSupervisionTimeoutCfm = DmAddrRetCfm<HciRetHandle>;
using DmReadNumSupportedIacCfm = DmRetCfm<HciRetU8>;
using DmReadCurrentIacLapCfm = DmRetCfm<HciRetIacLap>;    // LAP blocks owned
using DmReadLocalVersionCfm = DmRetCfm<HciRetLocalVersion>;
struct DmReadLocalFeaturesCfm { PrimType type; uint16_t user; uint8_t status; uint8_t features[8]; };
using DmReadBdAddrCfm = DmRetCfm<HciRetAddr>;
using DmReadFailedContactCounterCfm = DmAddrRetCfm<HciRetHandleU16>;
using DmGetLinkQualityCfm = DmAddrRetCfm<HciRetHandleU8>;
using DmReadRssiCfm = DmAddrRetCfm<HciRetHandleU8>;
using DmCreateConnectionCancelCfm = DmAddrCfm;
using DmRemoteNameCancelCfm = DmRetCfm<HciRetAddr>;
using DmReadLmpHandleCfm = DmRetCfm<HciRetLmpHandle>;
using DmReadDefaultLinkPolicyCfm = DmRetCfm<HciRetU16>;
using DmReadInquiryScanTypeCfm = DmRetCfm<HciRetU8>;
using DmReadInquiryModeCfm = DmRetCfm<HciRetU8>;
using DmReadPageScanTypeCfm = DmRetCfm<HciRetU8>;
using DmReadAfhAssessmentModeCfm = DmRetCfm<HciRetU8>;
using DmReadLocalExtFeaturesCfm = DmRetCfm<HciRetExtFeatures>;
using DmReadAfhChannelMapCfm = DmAddrRetCfm<HciRetAfhMap>;
using DmReadClockCfm = DmAddrRetCfm<HciRetClock>;
using DmSniffSubratingCfm = DmAddrCfm;
// The EIR blocks lie directly in the primitive and not in a ret record, which is why dmFreeUpPrim
// reaches them by a shorter path than the local name. Unused slots must be null.
struct DmReadEirCfm { PrimType type; uint16_t user; uint8_t status; uint8_t fecRequired; uint8_t *eir[HCI_EV_NAME_BLOCKS]; };

// ---- L2CAP side of ACL management ------------------------------------------------

struct DmL2capRegisterReq { PrimType type; uint16_t queue; };
// In the L2CAP primitives the second field holds a queue and takes the place that user has
// elsewhere.
struct DmL2capRegisterCfm { PrimType type; uint16_t queue; };
// Security information of the access check that an opening may need.
struct DmSecurityInfo { uint32_t protocolId; uint32_t channel; uint16_t localPsm; };
// The security information is embedded by value, so the request stays one flat block and needs no
// case in dmFreeDownPrim.
struct DmL2capAclOpenReq { PrimType type; uint16_t queue; BdAddr addr; uint16_t packetTypes; DmSecurityInfo security; };
// The handle comes between the status and the address, so this confirmation cannot be read as a
// DmAddrCfm although it holds the same two fields.
struct DmL2capAclOpenCfm { PrimType type; uint16_t queue; uint8_t status; uint16_t handle; BdAddr addr; uint8_t encrypted; };
// The byte named zero takes the place of the status in DmL2capAclOpenCfm, so handle and address
// lie at the same offsets in both.
struct DmL2capAclOpenedInd { PrimType type; uint16_t queue; uint8_t zero; uint16_t handle; BdAddr addr; };
// Closing works by handle and not by address, so the sender must keep the handle it was given when
// the link opened.
struct DmL2capAclCloseReq { PrimType type; uint16_t queue; uint16_t handle; uint8_t reason; };
struct DmL2capAclClosedInd { PrimType type; uint16_t queue; uint8_t zero; uint16_t handle; uint8_t reason; };
struct DmL2capBufferInd { PrimType type; uint16_t queue; uint16_t aclLength; uint16_t aclCount; };
// The pairs lie in separately owned blocks, which dmFreeUpPrim releases without looking at count.
// The receiver must read the pairs before it frees the primitive.
struct DmL2capCompletedPacketsInd { PrimType type; uint16_t queue; uint8_t count; HciEvCompletedPair *blocks[HCI_EV_NOCP_BLOCKS]; };
struct DmL2capHostFlowInd { PrimType type; uint16_t queue; uint8_t value; };

// ---- ACL and link-parameter cache ---------------------------------------------------

struct DmWriteCachedPageModeReq { PrimType type; uint16_t user; BdAddr addr; uint8_t pageScanMode; uint8_t pageScanRepMode; };
struct DmWriteCachedClockOffsetReq { PrimType type; uint16_t user; BdAddr addr; uint16_t clockOffset; };
struct DmClearParamCacheReq { PrimType type; uint16_t user; BdAddr addr; };
// The policy field is 32 bits wide, while the settings of DmWriteLinkPolicyReq have 16. Passing a
// value from here to there drops the upper half.
struct DmSetDefaultLinkPolicyReq { PrimType type; uint16_t user; uint32_t policy; };
struct DmAclOpenReq { PrimType type; uint16_t user; BdAddr addr; };
struct DmAclCloseReq { PrimType type; uint16_t user; BdAddr addr; };
using DmWriteCachedPageModeCfm = DmAddrCfm;
using DmWriteCachedClockOffsetCfm = DmAddrCfm;
using DmClearParamCacheCfm = DmAddrCfm;               // status 0 or 12
// Reports a success flag behind the address, not an HCI status in front of it. In an HCI status
// zero means success, so the two must not be tested alike.
struct DmAclOpenCfm { PrimType type; uint16_t user; BdAddr addr; uint8_t success; };
// DmAclOpenedInd and, with configuration flag bit 0, DmAclConnectedInd.
struct DmAclOpenedInd { PrimType type; uint16_t user; BdAddr addr; uint8_t incoming; uint32_t cod; uint8_t status; };
using DmAclConnectedInd = DmAclOpenedInd;
// DmAclClosedInd and, with configuration flag bit 0, DmAclDisconnectedInd.
struct DmAclClosedInd { PrimType type; uint16_t user; BdAddr addr; uint8_t reason; };
using DmAclDisconnectedInd = DmAclClosedInd;

// ---- configuration flags -----------------------------------------------------------

struct DmConfigFlagsReq { PrimType type; uint16_t user; uint32_t flags; };
struct DmConfigFlagsCfm { PrimType type; uint16_t user; uint32_t flags; };
struct DmConfigFlagsQueryReq { PrimType type; uint16_t user; };
// Has a mask behind the flags that DmConfigFlagsCfm lacks, so the two confirmations need separate
// handling.
struct DmConfigFlagsQueryCfm { PrimType type; uint16_t user; uint32_t flags; uint32_t mask; };
struct DmAclDetachReq { PrimType type; uint16_t user; BdAddr addr; uint8_t reason; };

// ---- link power-mode table ------------------------------------------------------

struct DmLinkPowerEntry {
    uint8_t mode;          // 0 active, 1 sniff, 255 only the link policy
    // Fills the odd byte so that the 16-bit fields start at offset 2. One byte of mode, this one
    // and five fields of two bytes give the 12 bytes asserted below.
    uint8_t spare;
    uint16_t minInterval;
    uint16_t maxInterval;
    uint16_t attempt;
    uint16_t timeout;
    uint16_t duration;     // seconds; 0 in the last entry: for ever
};
static_assert(sizeof(DmLinkPowerEntry) == 12, "power table entries are 12 bytes");
// entries points to one owned allocation for the whole table and not to a list of blocks.
// dmFreeDownPrim releases it with a single pfree, so it must come from the same allocator and must
// not be shared with another request.
struct DmLinkPowerTableReq { PrimType type; uint16_t user; BdAddr addr; uint8_t count; DmLinkPowerEntry *entries; };
struct DmLinkPowerTableCfm { PrimType type; uint16_t user; BdAddr addr; uint8_t result; };

// ---- security manager --------------------------------------------------------------

struct DmSmSspLinkKeyRequestRes { PrimType type; uint16_t user; BdAddr addr; uint8_t keyType; uint8_t *key; };  // key owned (16 bytes)
// The requirement flags stand in the second field.
struct DmSmSetDefaultSecurityReq { PrimType type; uint16_t security; };
struct DmSmRegisterReq { PrimType type; uint16_t user; uint32_t protocolId; uint32_t channel; uint8_t option; uint16_t security; uint16_t value; };
// Holds the protocolId and channel pair of the registration and nothing else that could single out
// an entry. The outgoing variants below add the address of the device.
struct DmSmUnregisterReq { PrimType type; uint16_t user; uint32_t protocolId; uint32_t channel; };
struct DmSmRegisterOutgoingReq { PrimType type; uint16_t user; BdAddr addr; uint32_t protocolId; uint32_t channel; uint16_t security; uint16_t value; };
struct DmSmUnregisterOutgoingReq { PrimType type; uint16_t user; BdAddr addr; uint32_t protocolId; uint32_t channel; };
struct DmSmAccessReq {
    PrimType type;
    uint16_t requester;
    BdAddr addr;
    uint32_t protocolId;
    uint32_t channel;
    uint8_t incoming;
    // Two words that also appear in DmSmAccessCfm with the same type and size, so the requester's
    // values fit there unchanged.
    uint32_t context[2];
};
struct DmSmAccessCfm {                                // also DmSmAccessInd
    PrimType type;
    uint16_t user;
    BdAddr addr;
    uint32_t protocolId;
    uint32_t channel;
    uint8_t incoming;
    // The status stands near the end, after the echoed request fields, so this confirmation must
    // not be read through DmStatusHead.
    uint8_t status;
    uint32_t context[2];
};
using DmSmAccessInd = DmSmAccessCfm;
// Mode and mode-3 encryption stand in the second field.
struct DmSmSetSecurityModeReq { PrimType type; uint8_t mode; uint8_t encryption; };
// The user takes the second field again, which moves mode and encryption behind it and the success
// flag. The request holds them right after the type.
struct DmSmSetSecurityModeCfm { PrimType type; uint16_t user; uint8_t success; uint8_t mode; uint8_t encryption; };
struct DmSmAddDeviceReq {                             // also DmSmSspAddDeviceReq
    PrimType type;
    uint16_t user;
    BdAddr addr;
    // Trust and key have an update flag each, so one request can carry a change to one of them and
    // leave the other alone.
    uint8_t updateTrust;
    uint8_t trusted;
    uint8_t updateKey;
    // The key is an inline array, so adding a device needs no owned block, whether the plain or
    // the SSP type is used.
    uint8_t key[16];
    uint8_t keyType;
};
using DmSmSspAddDeviceReq = DmSmAddDeviceReq;
struct DmSmAddDeviceCfm { PrimType type; uint16_t user; BdAddr addr; uint8_t success; };
using DmSmSspAddDeviceCfm = DmSmAddDeviceCfm;
struct DmSmRemoveDeviceReq { PrimType type; uint16_t user; BdAddr addr; };
struct DmSmRemoveDeviceCfm { PrimType type; uint16_t user; BdAddr addr; uint8_t found; };
// The 16-byte key is inline and the valid flag follows it. The SSP answer instead holds an owned
// pointer, so code that builds one must not be reused for the other unchanged.
struct DmSmLinkKeyRequestRes { PrimType type; uint16_t user; BdAddr addr; uint8_t key[16]; uint8_t valid; };
#define DM_PIN_MAX 16
// A PIN of 16 bytes fills the array and leaves no room for a terminator, so pinLength must be used
// and must not exceed DM_PIN_MAX.
struct DmSmPinRequestRes { PrimType type; uint16_t user; BdAddr addr; uint8_t pinLength; uint8_t pin[DM_PIN_MAX]; };
// Repeats the address, protocolId, channel and direction of DmSmAuthoriseInd, so the answer can be
// matched to its question without a separate identifier.
struct DmSmAuthoriseRes { PrimType type; uint16_t user; BdAddr addr; uint32_t protocolId; uint32_t channel; uint8_t incoming; uint8_t authorised; };
struct DmSmAuthenticateReq { PrimType type; uint16_t user; BdAddr addr; };
struct DmSmEncryptReq { PrimType type; uint16_t user; BdAddr addr; uint8_t on; };
struct DmSmRegisterListenerReq { PrimType type; uint16_t listener; };
// Default level in the second field.
struct DmSmSspConfigReq { PrimType type; uint16_t level; uint16_t flags; };
// The level moves behind the user and the status, while the request holds it in the second field.
struct DmSmSspConfigCfm { PrimType type; uint16_t user; uint8_t status; uint16_t level; uint16_t flags; };
struct DmSmIoCapabilityRequestRes {
    PrimType type;
    uint16_t user;
    BdAddr addr;
    uint8_t ioCapability;
    uint8_t oobPresent;
    uint8_t authRequirements;
    uint8_t *hashC;                                   // owned copies when oobPresent is 1
    // Both pointers belong to the primitive, and dmFreeDownPrim frees them whatever oobPresent
    // says. They must be null when unused and must not point into memory owned by someone else.
    uint8_t *randR;
};
struct DmSmIoCapabilityRequestNegRes { PrimType type; uint16_t user; BdAddr addr; uint8_t reason; };
struct DmSmBondingReq { PrimType type; uint16_t user; BdAddr addr; };
struct DmSmBondingCancelReq { PrimType type; uint16_t user; BdAddr addr; uint8_t close; };
struct DmSmBondingCfm { PrimType type; uint16_t user; BdAddr addr; uint8_t status; };  // 0, 1 or 2
struct DmSmReadDeviceReq { PrimType type; uint16_t user; BdAddr addr; };
// keyType is signed here but unsigned in DmSmAddDeviceReq and DmSmLinkKeyInd. The byte 0xFF reads
// as -1 here and as 255 there, so convert before comparing.
struct DmSmReadDeviceCfm { PrimType type; uint16_t user; BdAddr addr; uint8_t found; uint8_t trusted; int8_t keyType; uint8_t key[16]; };

struct DmSmLinkKeyRequestInd { PrimType type; uint16_t user; BdAddr addr; };
struct DmSmPinRequestInd { PrimType type; uint16_t user; BdAddr addr; uint32_t cod; };
struct DmSmLinkKeyInd { PrimType type; uint16_t user; BdAddr addr; uint8_t keyType; uint8_t key[16]; };
struct DmSmAuthoriseInd { PrimType type; uint16_t user; BdAddr addr; uint32_t protocolId; uint32_t channel; uint8_t incoming; };
struct DmSmAuthenticateCfm { PrimType type; uint16_t user; BdAddr addr; uint8_t success; };
struct DmSmEncryptCfm { PrimType type; uint16_t user; BdAddr addr; uint8_t success; uint8_t encrypted; };
struct DmSmEncryptionChangeInd { PrimType type; uint16_t user; BdAddr addr; uint8_t encrypted; };
#define DM_SM_CHANNEL_LIST_MAX 10
// The values are stored inline, so the primitive is freed flat. count must not exceed
// DM_SM_CHANNEL_LIST_MAX, since the array has no room for an eleventh value.
struct DmSmChannelListInd { PrimType type; uint16_t listener; uint8_t count; uint16_t values[DM_SM_CHANNEL_LIST_MAX]; };
// Each pointer is a block of its own that dmFreeUpPrim releases. It accepts null, so an answer
// without data can leave both unset as long as they are zeroed.
struct DmSmReadLocalOobDataCfm { PrimType type; uint16_t user; uint8_t status; uint8_t *hashC; uint8_t *randR; };  // owned
struct DmSmIoCapabilityResponseInd { PrimType type; uint16_t user; BdAddr addr; uint8_t ioCapability; uint8_t oobPresent; uint8_t authRequirements; };
struct DmSmIoCapabilityRequestInd { PrimType type; uint16_t user; BdAddr addr; uint32_t cod; };
struct DmSmSimplePairingCompleteInd { PrimType type; uint16_t user; BdAddr addr; uint8_t status; };
// The value to compare has six decimal digits, so 1234 must be shown as 001234 for the user to
// match it with the other device.
struct DmSmUserConfirmRequestInd { PrimType type; uint16_t user; BdAddr addr; uint32_t cod; uint32_t numericValue; };
struct DmSmUserPasskeyRequestInd { PrimType type; uint16_t user; BdAddr addr; };
struct DmSmSspLinkKeyRequestInd {
    PrimType type;
    uint16_t user;
    BdAddr addr;
    uint32_t cod;
    uint8_t mitmNeeded;
    // Has three states, so it must be compared with 1 and not used as a condition: -1 would count
    // as true.
    int8_t remoteSsp;                                 // -1 host features unknown, else 0 or 1
    uint8_t outgoingAuthenticating;
};
struct DmSmUserPasskeyNotificationInd { PrimType type; uint16_t user; BdAddr addr; uint32_t passkey; };
struct DmSmKeypressNotificationInd { PrimType type; uint16_t user; BdAddr addr; uint8_t notificationType; };

// ---- synchronous connections ----------------------------------------------------------

struct DmSyncRegisterReq { PrimType type; uint16_t user; uint32_t context; };
using DmSyncUnregisterReq = DmSyncRegisterReq;
using DmSyncRegisterCfm = DmSyncRegisterReq;
using DmSyncUnregisterCfm = DmSyncRegisterReq;
struct DmSyncConnectReq {
    PrimType type;
    uint16_t user;
    // The context directly follows the user in the register, connect and disconnect messages that
    // carry one. DmSyncConnectRes has none and names the device by address.
    uint32_t context;
    BdAddr addr;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSetting;
    uint8_t retxEffort;
    uint16_t packetTypes;
};
struct DmSyncConnectCfm {                             // also DmSyncConnectCompleteInd
    PrimType type;
    uint16_t user;
    uint32_t context;
    uint8_t status;
    // The handle of the synchronous connection itself. The later disconnect and renegotiate
    // requests take a handle in their second field, so the user must keep this one.
    uint16_t handle;
    BdAddr addr;
    uint8_t linkType;
    uint8_t txInterval;
    uint8_t retransWindow;
    uint16_t rxPacketLength;
    uint16_t txPacketLength;
    uint8_t airMode;
};
using DmSyncConnectCompleteInd = DmSyncConnectCfm;
struct DmSyncConnectInd { PrimType type; uint16_t user; uint32_t context; BdAddr addr; };
struct DmSyncConnectRes {
    PrimType type;
    uint16_t user;
    BdAddr addr;
    // One answer covers both outcomes: the parameters from txBandwidth to packetTypes match those
    // of DmAcceptSyncReq, and rejectReason matches the reason of DmRejectSyncReq.
    uint8_t accept;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSetting;
    uint8_t retxEffort;
    uint16_t packetTypes;
    uint8_t rejectReason;
};
// The handle stands in the second field.
struct DmSyncDisconnectReq { PrimType type; uint16_t handle; uint8_t reason; };
// The address is the last field here and in DmSyncDisconnectCfm, but the bytes before it differ:
// this one has handle then reason, the confirmation status then handle.
struct DmSyncDisconnectInd { PrimType type; uint16_t user; uint32_t context; uint16_t handle; uint8_t reason; BdAddr addr; };
struct DmSyncDisconnectCfm { PrimType type; uint16_t user; uint32_t context; uint8_t status; uint16_t handle; BdAddr addr; };
// Carries only latency, retransmission effort and packet types. Bandwidth and voice setting are
// fixed when the connection is made, so changing them needs a new connection.
struct DmSyncRenegotiateReq { PrimType type; uint16_t handle; uint16_t maxLatency; uint8_t retxEffort; uint16_t packetTypes; };
// Serves as both indication and confirmation. The status follows the context and not the user, so
// DmStatusHead does not fit.
struct DmSyncRenegotiateInd { PrimType type; uint16_t user; uint32_t context; uint8_t status; uint16_t handle; };
using DmSyncRenegotiateCfm = DmSyncRenegotiateInd;
