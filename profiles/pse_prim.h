// PSE_PRIM: the phone-book server's vocabulary with its user. Requests go to
// pbapServerQueue, indications to the queue named in PSE_ACTIVATE_REQ.
// Every message begins with its 16-bit type. An indication's packet is the
// whole OBEX request; it belongs to the message and its offsets point into
// it.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

enum : PrimType {
    PSE_ACTIVATE_REQ = 0,
    PSE_DEACTIVATE_REQ = 1,
    PSE_CONNECT_RES = 2,
    PSE_AUTH_CHALLENGE_REQ = 3,
    PSE_AUTH_RESPONSE_RES = 4,
    PSE_PULL_PHONEBOOK_RES = 5,
    PSE_PHONEBOOK_SIZE_RES = 6,
    PSE_PULL_MCH_RES = 7,
    PSE_MCH_SIZE_RES = 8,
    PSE_SET_FOLDER_RES = 9,
    PSE_PULL_VCARD_LISTING_RES = 10,
    PSE_VCARD_LISTING_SIZE_RES = 11,
    PSE_PULL_MCH_LISTING_RES = 12,
    PSE_MCH_LISTING_SIZE_RES = 13,
    PSE_PULL_VCARD_ENTRY_RES = 14,
    PSE_DATA_RES = 15,
    PSE_SET_INCOMING_SECURITY_REQ = 16,
    PSE_RESTORE_SAVED = 127,

    PSE_DEACTIVATE_CFM = 0x80,
    PSE_CONNECT_IND = 0x81,
    PSE_AUTH_SUCCESS_IND = 0x82,
    PSE_AUTH_CHALLENGE_IND = 0x83,
    PSE_PULL_MCH_IND = 0x84,
    PSE_MCH_SIZE_IND = 0x85,
    PSE_PULL_PHONEBOOK_IND = 0x86,
    PSE_PHONEBOOK_SIZE_IND = 0x87,
    PSE_SET_FOLDER_DOWN_IND = 0x88,
    PSE_SET_FOLDER_UP_IND = 0x89,
    PSE_SET_FOLDER_ROOT_IND = 0x8A,
    PSE_PULL_VCARD_LISTING_IND = 0x8B,
    PSE_VCARD_LISTING_SIZE_IND = 0x8C,
    PSE_PULL_MCH_LISTING_IND = 0x8D,
    PSE_MCH_LISTING_SIZE_IND = 0x8E,
    PSE_PULL_VCARD_ENTRY_IND = 0x8F,
    PSE_GET_NEXT_IND = 0x90,
    PSE_ABORT_IND = 0x91,
    PSE_DISCONNECT_IND = 0x92,
    PSE_SET_INCOMING_SECURITY_CFM = 0x93,
};

// Longest password the server challenges with; PSE_AUTH_RESPONSE_RES
// carries up to 16 bytes.
constexpr uint16_t PSE_CHALLENGE_PASSWORD_MAX = 15;
constexpr uint16_t PSE_PASSWORD_FIELD = 16;
constexpr uint16_t PSE_USER_ID_MAX = 20;
constexpr uint32_t PSE_NO_CONNECTION = 0xFFFFFFFFu;

// Response codes of the user's answers.
enum : uint8_t {
    PSE_RESPONSE_CONTINUE = 0x10,
    PSE_RESPONSE_SUCCESS = 0x20,
};

// ---- requests ------------------------------------------------------------------

struct PseTypeOnly { // 1, 127; indications 0x80, 0x82
    PrimType type;
};

struct PseActivateReq {
    PrimType type;
    uint16_t appQueue;
    uint8_t option0311;   // record attribute 0x0311
    uint8_t repositories; // record attribute 0x0314 SupportedRepositories
};

struct PseConnectRes {
    PrimType type;
    uint32_t connectionId;
    uint16_t maxPacket; // largest OBEX packet the user accepts
    uint8_t response;   // 0x20 accepts
};

struct PseAuthChallengeReq {
    PrimType type;
    uint8_t passwordLength; // used only when 15 or less
    uint8_t password[PSE_PASSWORD_FIELD];
};

struct PseAuthResponseRes {
    PrimType type;
    uint16_t passwordLength; // read as at most 16
    uint8_t password[PSE_PASSWORD_FIELD];
    char userId[PSE_USER_ID_MAX + 1];
};

struct PseCodeRes { // 5, 9, 10
    PrimType type;
    uint32_t connectionId;
    uint8_t response;
};

struct PseSizeRes { // 6, 11
    PrimType type;
    uint32_t connectionId;
    uint16_t phonebookSize;
    uint8_t response;
};

struct PseMchRes { // 7, 12
    PrimType type;
    uint32_t connectionId;
    uint8_t newMissedCalls;
    uint8_t response;
};

struct PseMchSizeRes { // 8, 13
    PrimType type;
    uint32_t connectionId;
    uint16_t phonebookSize;
    uint8_t newMissedCalls;
    uint8_t response;
};

struct PseVcardEntryRes { // 14
    PrimType type;
    uint32_t connectionId;
    uint8_t unused;
    uint8_t response;
};

struct PseDataRes { // 15
    PrimType type;
    uint32_t connectionId;
    uint8_t final;
    uint8_t response;
    uint16_t length;
    uint8_t *data; // freed by the manager
};

struct PseSetIncomingSecurityReq {
    PrimType type;
    uint16_t queue;
    uint16_t level;
};

// ---- indications ------------------------------------------------------------------

struct PseConnectInd { // 0x81
    PrimType type;
    uint32_t connectionId;
    uint32_t maxPacket; // the client's, at most 16384, less 16
    BdAddr addr;
};

struct PseAuthChallengeInd { // 0x83
    PrimType type;
    BdAddr addr;
    uint8_t one;
    uint16_t zero;
    void *unused; // always null
};

struct PsePullMchInd { // 0x84
    PrimType type;
    uint32_t connectionId;
    uint16_t nameOffset;
    uint64_t filter;
    uint16_t simFlag;
    uint8_t format;
    uint16_t maxListCount;
    uint16_t listStartOffset;
    uint8_t *packet;
    uint16_t packetLength;
};

struct PseMchSizeInd { // 0x85
    PrimType type;
    uint32_t connectionId;
    uint16_t nameOffset;
    uint16_t simFlag;
    uint8_t *packet;
    uint16_t packetLength;
};

struct PsePullPhonebookInd { // 0x86
    PrimType type;
    uint32_t connectionId;
    uint64_t filter;
    uint16_t simFlag;
    uint8_t format;
    uint16_t maxListCount;
    uint16_t listStartOffset;
};

struct PsePhonebookSizeInd { // 0x87
    PrimType type;
    uint32_t connectionId;
    uint32_t simFlag;
};

struct PseNameInd { // 0x88 and 0x8C
    PrimType type;
    uint32_t connectionId;
    uint16_t nameOffset;
    uint8_t *packet;
    uint16_t packetLength;
};

struct PseConnectionIdInd { // 0x89, 0x8A, 0x8E, 0x90
    PrimType type;
    uint32_t connectionId;
};

struct PsePullListingInd { // 0x8B and 0x8D (0x8D has no name: nameOffset 0)
    PrimType type;
    uint32_t connectionId;
    uint16_t nameOffset; // 0 none
    uint8_t order;
    uint16_t searchValueOffset;
    uint16_t searchValueLength;
    uint8_t searchAttribute;
    uint16_t maxListCount;
    uint16_t listStartOffset;
    uint8_t *packet;
    uint16_t packetLength;
};

struct PsePullVcardEntryInd { // 0x8F
    PrimType type;
    uint32_t connectionId;
    uint16_t nameOffset;
    uint64_t filter;
    uint8_t format;
    uint8_t *packet;
    uint16_t packetLength;
};

struct PseAbortInd { // 0x91
    PrimType type;
    uint32_t connectionId;
    uint16_t descriptionOffset; // 0 none
    uint16_t descriptionLength;
    uint8_t *packet; // null without a Description
    uint16_t packetLength;
};

struct PseDisconnectInd { // 0x92
    PrimType type;
    uint32_t connectionId; // PSE_NO_CONNECTION when the link was lost or gone
    BdAddr addr;
};

struct PseSecurityCfm { // 0x93
    PrimType type;
    uint8_t result;
};

// ---- constructors (the caller posts to pbapServerQueue with class PSE_PRIM) ----

PseActivateReq *pseBuildActivateReq(uint16_t appQueue, uint8_t option0311, uint8_t repositories);
PseTypeOnly *pseBuildTypeOnly(PrimType type);
PseConnectRes *pseBuildConnectRes(uint32_t connectionId, uint16_t maxPacket, uint8_t response);
// The length is kept as given, so that the manager can refuse a long one;
// at most 16 bytes are copied.
PseAuthChallengeReq *pseBuildAuthChallengeReq(const uint8_t *password, uint8_t length);
// The length is kept as given; at most 16 password bytes and 20 user id
// characters are copied.
PseAuthResponseRes *pseBuildAuthResponseRes(const uint8_t *password, uint16_t length, const char *userId);
// Types 5, 9 and 10.
PseCodeRes *pseBuildCodeRes(PrimType type, uint32_t connectionId, uint8_t response);
// Types 6 and 11.
PseSizeRes *pseBuildSizeRes(PrimType type, uint32_t connectionId, uint16_t phonebookSize, uint8_t response);
// Types 7 and 12.
PseMchRes *pseBuildMchRes(PrimType type, uint32_t connectionId, uint8_t newMissedCalls, uint8_t response);
// Types 8 and 13.
PseMchSizeRes *pseBuildMchSizeRes(PrimType type, uint32_t connectionId, uint16_t phonebookSize,
                                  uint8_t newMissedCalls, uint8_t response);
PseVcardEntryRes *pseBuildVcardEntryRes(uint32_t connectionId, uint8_t response);
// The data is copied.
PseDataRes *pseBuildDataRes(uint32_t connectionId, uint8_t final, uint8_t response, const uint8_t *data,
                            uint16_t length);
PseSetIncomingSecurityReq *pseBuildSetIncomingSecurityReq(uint16_t queue, uint16_t level);

// Frees the pointer members of a PSE_PRIM message (request or indication);
// the message itself stays with the caller.
void pseFreeContents(void *payload);
