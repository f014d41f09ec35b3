// The AVRCP metadata PDUs (VENDOR DEPENDENT frames of the Bluetooth SIG's
// company 0x001958): the builders for the application, the cutting of long
// vendor frames into metadata fragments, the joining of received fragments,
// and the decoders. A metadata frame from the opcode on: 0x00, 00 19 58,
// PDU id, packet type in the low two bits, u16 parameter length big-endian,
// parameters.
#pragma once

#include <cstdint>

#include "profiles/avctp_frame.h"

constexpr uint16_t AVRCP_METADATA_HEADER = 8;
// Bytes a start or continue fragment carries of the whole frame, and the
// AVCTP, AV/C and metadata header repeated in front of each further piece.
constexpr uint16_t AVRCP_FRAGMENT_FRAME = 515;
constexpr uint16_t AVRCP_FRAGMENT_HEADER = 13;
constexpr uint16_t AVRCP_FRAGMENT_PARAMS = AVRCP_FRAGMENT_FRAME - AVRCP_FRAGMENT_HEADER;
// Joined parameters kept at most; the joined frame carries a u16 length.
constexpr uint32_t AVRCP_METADATA_JOIN_MAX = 0xFFFF - AVRCP_METADATA_HEADER;

enum : uint8_t {
    AVRCP_PDU_GET_CAPABILITIES = 0x10,
    AVRCP_PDU_LIST_SETTING_ATTRIBUTES = 0x11,
    AVRCP_PDU_LIST_SETTING_VALUES = 0x12,
    AVRCP_PDU_GET_CURRENT_SETTING_VALUE = 0x13,
    AVRCP_PDU_SET_SETTING_VALUE = 0x14,
    AVRCP_PDU_GET_SETTING_ATTRIBUTE_TEXT = 0x15,
    AVRCP_PDU_GET_SETTING_VALUE_TEXT = 0x16,
    AVRCP_PDU_INFORM_CHARACTER_SET = 0x17,
    AVRCP_PDU_INFORM_BATTERY_STATUS = 0x18,
    AVRCP_PDU_GET_ELEMENT_ATTRIBUTES = 0x20,
    AVRCP_PDU_GET_PLAY_STATUS = 0x30,
    AVRCP_PDU_REGISTER_NOTIFICATION = 0x31,
    AVRCP_PDU_REQUEST_CONTINUING_RESPONSE = 0x40,
    AVRCP_PDU_ABORT_CONTINUING_RESPONSE = 0x41,
};

enum : uint8_t {
    AVRCP_EVENT_PLAYBACK_STATUS_CHANGED = 1,
    AVRCP_EVENT_TRACK_CHANGED = 2,
    AVRCP_EVENT_TRACK_REACHED_END = 3,
    AVRCP_EVENT_TRACK_REACHED_START = 4,
    AVRCP_EVENT_PLAYBACK_POS_CHANGED = 5,
    AVRCP_EVENT_BATT_STATUS_CHANGED = 6,
    AVRCP_EVENT_SYSTEM_STATUS_CHANGED = 7,
    AVRCP_EVENT_PLAYER_SETTING_CHANGED = 8,
};

// The operands from the opcode on, from sched_alloc (the caller frees data).
struct AvrcpMetadataPdu {
    uint16_t length;
    uint8_t *data;
};

// ---- builders -------------------------------------------------------------------
AvrcpMetadataPdu avrcpBuildMetadataPdu(uint8_t pduId, const uint8_t *params, uint16_t paramLength);
AvrcpMetadataPdu avrcpBuildGetElementAttributesCmd(const uint8_t identifier[8], uint8_t count,
                                                   const uint32_t *attributeIds);
AvrcpMetadataPdu avrcpBuildGetPlayStatusCmd();
AvrcpMetadataPdu avrcpBuildRegisterNotificationCmd(uint8_t eventId, uint32_t interval);
AvrcpMetadataPdu avrcpBuildRequestContinuingResponseCmd(uint8_t pduId);
AvrcpMetadataPdu avrcpBuildEventIdRsp(uint8_t eventId);
AvrcpMetadataPdu avrcpBuildPlaybackStatusChangedRsp(uint8_t status);
AvrcpMetadataPdu avrcpBuildTrackChangedRsp(uint32_t value);
AvrcpMetadataPdu avrcpBuildTrackReachedEndRsp();
AvrcpMetadataPdu avrcpBuildTrackReachedStartRsp();
AvrcpMetadataPdu avrcpBuildPlaybackPosChangedRsp(uint32_t position);
AvrcpMetadataPdu avrcpBuildBattStatusChangedRsp(uint8_t status);
AvrcpMetadataPdu avrcpBuildSystemStatusChangedRsp(uint8_t status);
AvrcpMetadataPdu avrcpBuildPlayerSettingChangedRsp(uint8_t count, const uint8_t *attributes, const uint8_t *values);
// A PASS THROUGH frame from the opcode: 7C, 7E (FE released), 05, 00 19 58,
// the vendor-unique id big-endian.
AvrcpMetadataPdu avrcpBuildGroupNavigationCmd(uint16_t vendorUniqueId, uint8_t released);

// ---- sending --------------------------------------------------------------------
// A whole vendor-dependent AVCTP frame of 516 bytes or more leaves as a
// 515-byte start fragment, continue fragments of the 13 header bytes and the
// next 502, and an end fragment with the rest (the parameter length kept as
// the whole frame's); a shorter one as it is with packet type 0. Returns the
// number of pieces emitted.
uint16_t avrcpSplitVendorFrame(const uint8_t *frame, uint16_t length, AvctpEmitFn emit, void *user);

// ---- joining --------------------------------------------------------------------
// The fragments received so far: the first fragment's header and the
// parameters each fragment carried.
struct AvrcpMetadataJoin {
    uint8_t pending;
    uint8_t header[AVRCP_METADATA_HEADER];
    uint8_t *params;
    uint32_t bytes;
};
void avrcpMetadataJoinClear(AvrcpMetadataJoin *j);
// The manager-wide joining state that avrcpMetadataDecode uses.
AvrcpMetadataJoin *avrcpMetadataJoinState();

// The frame to decode once complete: the frame itself (single), a joined
// frame with packet type 0 and the joined parameter length (*joined set, the
// caller frees it), or null while fragments are pending or when dropped.
const uint8_t *avrcpMetadataReassemble(AvrcpMetadataJoin *j, const uint8_t *frame, uint16_t length,
                                       uint16_t *outLength, uint8_t **joined);

// ---- decoding -------------------------------------------------------------------
struct AvrcpAttributeText {
    uint32_t id;
    uint16_t charset;
    uint16_t length;
    char *text; // terminated copy of length bytes
};

struct AvrcpNotificationEvent {
    uint8_t eventId;
    uint8_t value8;   // events 1, 6, 7
    uint32_t value32; // events 2 (the identifier's first four bytes) and 5
    uint8_t count;    // event 8
    uint8_t attributes[127];
    uint8_t values[127];
};

struct AvrcpMetadataRecord {
    uint8_t pduId;
    uint8_t command;   // 1: a command from the remote
    uint8_t id;        // capability id, attribute id, battery status, event id, continued PDU id
    uint8_t identifier[8];
    uint32_t interval;
    uint16_t count;
    uint32_t *values;  // capabilities, attribute ids of 0x20, character sets
    uint8_t *ids;      // attribute or value ids
    uint8_t *settings; // the values paired with ids
    AvrcpAttributeText *texts;
    uint32_t songLength;
    uint32_t songPosition;
    uint8_t playStatus;
    AvrcpNotificationEvent event;
};

void avrcpMetadataRecordFree(AvrcpMetadataRecord *r);

// A metadata frame from the opcode (its length, and the ctype or response
// code of the frame; command 1 for a command from the remote), joined with
// earlier fragments by the manager-wide state: the decoded record (freed with
// avrcpMetadataRecordFree) or null. *pduId gets the PDU id, *company (when
// not null) the company id; another company, a REJECTED response, a pending
// or dropped fragment and an unknown PDU decode to null.
AvrcpMetadataRecord *avrcpMetadataDecode(const uint8_t *frame, uint16_t length, uint8_t code, uint8_t command,
                                         uint8_t *pduId, uint32_t *company);
// The same over explicit joining state.
AvrcpMetadataRecord *avrcpMetadataDecodeWith(AvrcpMetadataJoin *j, const uint8_t *frame, uint16_t length,
                                             uint8_t code, uint8_t command, uint8_t *pduId, uint32_t *company);
// The RegisterNotification parameters: 1 when the event id is there.
int avrcpDecodeNotificationEvent(const uint8_t *params, uint16_t length, AvrcpNotificationEvent *out);
// A PASS THROUGH frame from the opcode: 1 with the released flag and the
// vendor-unique id when it holds them.
int avrcpParseGroupNavigation(const uint8_t *frame, uint16_t length, uint8_t *released, uint16_t *vendorUniqueId);
