// PAC_PRIM: the phone-book client's vocabulary with the device-management
// application. Requests go to pbapClientQueue, answers to the queue named
// in the last PAC_CONNECT_REQ. Every message begins with its 16-bit type;
// pointer members belong to the message and are freed with it.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

enum : PrimType {
    PAC_CONNECT_REQ = 0,
    PAC_AUTH_RESPONSE_RES = 1,
    PAC_PULL_PHONEBOOK_REQ = 2,
    PAC_PULL_PHONEBOOK_RES = 3,
    PAC_SET_PHONEBOOK_DOWN_REQ = 4,
    PAC_SET_PHONEBOOK_UP_REQ = 5,
    PAC_SET_PHONEBOOK_ROOT_REQ = 6,
    PAC_PULL_VCARD_LISTING_REQ = 7,
    PAC_PULL_VCARD_LISTING_RES = 8,
    PAC_PULL_VCARD_ENTRY_REQ = 9,
    PAC_PULL_VCARD_ENTRY_RES = 10,
    PAC_ABORT_REQ = 11,
    PAC_DISCONNECT_REQ = 12,
    PAC_CONNECT_CANCEL_REQ = 13,
    PAC_SET_OUTGOING_SECURITY_REQ = 14,
    PAC_RESTORE_SAVED = 127,

    PAC_CONNECT_CFM = 0x80,
    PAC_AUTH_CHALLENGE_IND = 0x81,
    PAC_PULL_PHONEBOOK_CFM = 0x82,
    PAC_PULL_PHONEBOOK_IND = 0x83,
    PAC_SET_PHONEBOOK_DOWN_CFM = 0x84,
    PAC_SET_PHONEBOOK_UP_CFM = 0x85,
    PAC_SET_PHONEBOOK_ROOT_CFM = 0x86,
    PAC_PULL_VCARD_LISTING_CFM = 0x87,
    PAC_PULL_VCARD_LISTING_IND = 0x88,
    PAC_PULL_VCARD_ENTRY_CFM = 0x89,
    PAC_PULL_VCARD_ENTRY_IND = 0x8A,
    PAC_ABORT_CFM = 0x8B,
    PAC_DISCONNECT_IND = 0x8C,
    PAC_SET_OUTGOING_SECURITY_CFM = 0x8D,
};

constexpr uint16_t PAC_PASSWORD_MAX = 16;
constexpr uint16_t PAC_USER_ID_MAX = 20;

// PAC_CONNECT_CFM results besides the server's own response codes.
enum : uint16_t {
    PAC_RESULT_NOT_FOUND = 1,
    PAC_RESULT_LINK_LOST = 8,
    PAC_RESULT_CANCELLED = 13,
    PAC_RESULT_SUCCESS = 0x20,
    PAC_RESULT_UNAUTHORIZED = 0x41,
    PAC_RESULT_NO_NAME = 0x44,
    PAC_RESULT_TOO_LARGE = 0x4D,
};

// PAC_CONNECT_CFM results of a success answer that fails a check, one per
// check, so that the application can tell them apart.
enum : uint8_t {
    PAC_REFUSED_NO_CONNECTION_ID = 0x40, // Bad Request
    PAC_REFUSED_DIGEST = 0x41,           // Unauthorized: digest missing or wrong
    PAC_REFUSED_MAX_PACKET = 0x46,       // Not Acceptable: the server's packet is 254 bytes or less
    PAC_REFUSED_WHO = 0x4C,              // Precondition Failed: Who missing or not the PBAP target
};

// Repository of PAC_PULL_PHONEBOOK_REQ.
constexpr uint16_t PAC_REPOSITORY_SIM = 1;

// ---- requests ----------------------------------------------------------------

struct PacTypeOnly { // 3, 5, 6, 8, 10, 11, 13, 127; answers 0x8B, 0x8C
    PrimType type;
};

struct PacConnectReq {
    PrimType type;
    uint16_t appQueue;
    uint16_t maxPacket; // largest OBEX packet the client accepts
    BdAddr addr;
    uint8_t authenticate; // 1: the head unit challenges the server
    char password[PAC_PASSWORD_MAX + 1]; // empty unless authenticate is set
};

struct PacAuthResponseRes {
    PrimType type;
    uint16_t passwordLength;
    uint8_t password[PAC_PASSWORD_MAX]; // zero padded
    char userId[PAC_USER_ID_MAX + 1];
};

struct PacPullPhonebookReq {
    PrimType type;
    uint8_t *name; // UCS-2 big-endian with its two-byte NUL
    uint16_t repository;
    uint64_t filter;
    uint8_t format;
    uint16_t maxListCount;
    uint16_t listStartOffset;
};

struct PacSetPhonebookDownReq {
    PrimType type;
    uint8_t *name; // UCS-2 big-endian with its two-byte NUL
};

struct PacPullVcardListingReq {
    PrimType type;
    uint8_t *name; // folder, UCS-2 big-endian with its two-byte NUL
    uint8_t order;
    char *searchValue; // null: none
    uint8_t searchAttribute;
    uint16_t maxListCount;
    uint16_t listStartOffset;
};

struct PacPullVcardEntryReq {
    PrimType type;
    uint8_t *name; // UCS-2 big-endian with its two-byte NUL
    uint64_t filter;
    uint8_t format;
};

struct PacDisconnectReq {
    PrimType type;
    uint8_t obexDisconnect; // non-zero: OBEX DISCONNECT first; 0: release at once
};

struct PacSetOutgoingSecurityReq {
    PrimType type;
    uint16_t queue;
    uint16_t level;
};

// ---- answers -----------------------------------------------------------------

struct PacConnectCfm { // 0x80
    PrimType type;
    uint16_t result;
    uint16_t maxPacket; // usable maximum packet, 0 on failure
};

struct PacAuthChallengeInd { // 0x81
    PrimType type;
    BdAddr addr;
    uint8_t one;
    uint16_t zero;
    void *unused; // always null
};

struct PacPullCfm { // 0x82 and 0x87
    PrimType type;
    uint8_t result;
    uint16_t phonebookSize;
    uint8_t newMissedCalls;
};

struct PacPullInd { // 0x83, 0x88 and 0x8A
    PrimType type;
    uint16_t bodyLength;
    uint16_t bodyOffset; // into packet
    uint8_t *packet;     // the whole OBEX response
    uint16_t packetLength;
};

struct PacResultCfm { // 0x84, 0x85, 0x86, 0x89 and 0x8D
    PrimType type;
    uint8_t result;
};

// ---- constructors (the caller posts to pbapClientQueue with class PAC_PRIM) ---

// The password is kept only when authenticate is set, at most 16 bytes.
PacConnectReq *pacBuildConnectReq(uint16_t appQueue, uint16_t maxPacket, BdAddr addr, uint8_t authenticate,
                                  const char *password);
// At most 16 password bytes and 20 user id characters are kept.
PacAuthResponseRes *pacBuildAuthResponseRes(const uint8_t *password, uint16_t length, const char *userId);
// Names are given as UTF-8 and carried as UCS-2 big-endian; a null name
// stays null.
PacPullPhonebookReq *pacBuildPullPhonebookReq(const char *name, uint16_t repository, uint64_t filter,
                                              uint8_t format, uint16_t maxListCount, uint16_t listStartOffset);
PacSetPhonebookDownReq *pacBuildSetPhonebookDownReq(const char *folder);
PacPullVcardListingReq *pacBuildPullVcardListingReq(const char *folder, uint8_t order, const char *searchValue,
                                                    uint8_t searchAttribute, uint16_t maxListCount,
                                                    uint16_t listStartOffset);
PacPullVcardEntryReq *pacBuildPullVcardEntryReq(const char *name, uint64_t filter, uint8_t format);
PacDisconnectReq *pacBuildDisconnectReq(uint8_t obexDisconnect);
PacSetOutgoingSecurityReq *pacBuildSetOutgoingSecurityReq(uint16_t queue, uint16_t level);
PacTypeOnly *pacBuildTypeOnly(PrimType type);

// Frees the pointer member of answers 0x81, 0x83, 0x88 and 0x8A; the
// message itself stays with the caller.
void pacFreeUpstreamContents(void *payload);
// Frees the pointer members of a request; the message stays with the caller.
void pacFreeRequestContents(void *payload);
