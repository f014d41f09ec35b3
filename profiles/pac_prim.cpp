/*
 * Builds the phone-book client's request messages and frees the memory that requests and answers
 * point to. Each builder takes a zero-filled message from a shared template, sets the type and
 * copies the arguments in, so the caller's strings are not referenced afterwards. Names are
 * converted to UCS-2 on the way. The two free routines read the leading type to find the pointer
 * members, so a new message type with pointers needs a case in one of them.
 */
#include "profiles/pac_prim.h"

#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"
#include "profiles/obex_text.h"

namespace {

// T must have a type member. The zero fill matters: members a builder leaves alone read as 0 or
// null, and bounded strings that are not copied read as empty.
template <typename T> T *alloc(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

uint8_t *ucs2Of(const char *utf8)
{
    if (!utf8)
        return nullptr;
    // The converted name is a new allocation that belongs to the message until
    // pacFreeRequestContents releases it.
    return obexUtf8ToUcs2Be((const uint8_t *)utf8, btStrLength(utf8), nullptr);
}

} // namespace

PacConnectReq *pacBuildConnectReq(uint16_t appQueue, uint16_t maxPacket, BdAddr addr, uint8_t authenticate,
                                  const char *password)
{
    PacConnectReq *m = alloc<PacConnectReq>(PAC_CONNECT_REQ);
    m->appQueue = appQueue;
    m->maxPacket = maxPacket;
    m->addr = addr;
    m->authenticate = authenticate;
    // The field has 17 bytes, which leaves room for 16 characters and the NUL. Without
    // authenticate it stays empty, even if a password is given.
    if (authenticate && password)
        btStrCopyBounded(m->password, password, sizeof m->password);
    return m;
}

PacAuthResponseRes *pacBuildAuthResponseRes(const uint8_t *password, uint16_t length, const char *userId)
{
    PacAuthResponseRes *m = alloc<PacAuthResponseRes>(PAC_AUTH_RESPONSE_RES);
    // Limited before the copy, because the array holds 16 bytes: a length of 20 copies and reports
    // 16.
    if (length > PAC_PASSWORD_MAX)
        length = PAC_PASSWORD_MAX;
    // A null password forces the length to 0, so the receiver does not take the zero padding for
    // password bytes.
    if (password)
        btMemCopy(m->password, password, length);
    else
        length = 0;
    m->passwordLength = length;
    if (userId)
        btStrCopyBounded(m->userId, userId, sizeof m->userId);
    return m;
}

PacPullPhonebookReq *pacBuildPullPhonebookReq(const char *name, uint16_t repository, uint64_t filter,
                                              uint8_t format, uint16_t maxListCount, uint16_t listStartOffset)
{
    PacPullPhonebookReq *m = alloc<PacPullPhonebookReq>(PAC_PULL_PHONEBOOK_REQ);
    m->name = ucs2Of(name);
    m->repository = repository;
    m->filter = filter;
    m->format = format;
    m->maxListCount = maxListCount;
    m->listStartOffset = listStartOffset;
    return m;
}

PacSetPhonebookDownReq *pacBuildSetPhonebookDownReq(const char *folder)
{
    PacSetPhonebookDownReq *m = alloc<PacSetPhonebookDownReq>(PAC_SET_PHONEBOOK_DOWN_REQ);
    m->name = ucs2Of(folder);
    return m;
}

PacPullVcardListingReq *pacBuildPullVcardListingReq(const char *folder, uint8_t order, const char *searchValue,
                                                    uint8_t searchAttribute, uint16_t maxListCount,
                                                    uint16_t listStartOffset)
{
    PacPullVcardListingReq *m = alloc<PacPullVcardListingReq>(PAC_PULL_VCARD_LISTING_REQ);
    m->name = ucs2Of(folder);
    m->order = order;
    // Duplicated without conversion, unlike the folder name, so this member stays an 8-bit string.
    m->searchValue = btStrDuplicate(searchValue);
    m->searchAttribute = searchAttribute;
    m->maxListCount = maxListCount;
    m->listStartOffset = listStartOffset;
    return m;
}

PacPullVcardEntryReq *pacBuildPullVcardEntryReq(const char *name, uint64_t filter, uint8_t format)
{
    PacPullVcardEntryReq *m = alloc<PacPullVcardEntryReq>(PAC_PULL_VCARD_ENTRY_REQ);
    m->name = ucs2Of(name);
    m->filter = filter;
    m->format = format;
    return m;
}

PacDisconnectReq *pacBuildDisconnectReq(uint8_t obexDisconnect)
{
    PacDisconnectReq *m = alloc<PacDisconnectReq>(PAC_DISCONNECT_REQ);
    m->obexDisconnect = obexDisconnect;
    return m;
}

PacSetOutgoingSecurityReq *pacBuildSetOutgoingSecurityReq(uint16_t queue, uint16_t level)
{
    PacSetOutgoingSecurityReq *m = alloc<PacSetOutgoingSecurityReq>(PAC_SET_OUTGOING_SECURITY_REQ);
    m->queue = queue;
    m->level = level;
    return m;
}

// For messages that carry nothing but their type, such as PAC_DISCONNECT_IND.
PacTypeOnly *pacBuildTypeOnly(PrimType type)
{
    return alloc<PacTypeOnly>(type);
}

// For answers on their way to the application; a null payload is ignored and types without
// pointers fall through to the default.
void pacFreeUpstreamContents(void *payload)
{
    if (!payload)
        return;
    switch (*(const PrimType *)payload) {
    case PAC_AUTH_CHALLENGE_IND:
        pfree(((PacAuthChallengeInd *)payload)->unused);
        ((PacAuthChallengeInd *)payload)->unused = nullptr;
        break;
    // The three indications share PacPullInd, so one cast serves them all. bodyOffset counts into
    // this packet, so the body must be used before it is freed.
    case PAC_PULL_PHONEBOOK_IND:
    case PAC_PULL_VCARD_LISTING_IND:
    case PAC_PULL_VCARD_ENTRY_IND:
        pfree(((PacPullInd *)payload)->packet);
        ((PacPullInd *)payload)->packet = nullptr;
        break;
    default:
        break;
    }
}

// The counterpart for requests. Pointers are cleared after freeing, so the message, which the
// caller still holds, keeps no stale address.
void pacFreeRequestContents(void *payload)
{
    if (!payload)
        return;
    switch (*(const PrimType *)payload) {
    case PAC_PULL_PHONEBOOK_REQ:
        pfree(((PacPullPhonebookReq *)payload)->name);
        ((PacPullPhonebookReq *)payload)->name = nullptr;
        break;
    case PAC_SET_PHONEBOOK_DOWN_REQ:
        pfree(((PacSetPhonebookDownReq *)payload)->name);
        ((PacSetPhonebookDownReq *)payload)->name = nullptr;
        break;
    case PAC_PULL_VCARD_LISTING_REQ:
        pfree(((PacPullVcardListingReq *)payload)->name);
        // The listing request is the one request here that owns two allocations.
        pfree(((PacPullVcardListingReq *)payload)->searchValue);
        ((PacPullVcardListingReq *)payload)->name = nullptr;
        ((PacPullVcardListingReq *)payload)->searchValue = nullptr;
        break;
    case PAC_PULL_VCARD_ENTRY_REQ:
        pfree(((PacPullVcardEntryReq *)payload)->name);
        ((PacPullVcardEntryReq *)payload)->name = nullptr;
        break;
    default:
        break;
    }
}
