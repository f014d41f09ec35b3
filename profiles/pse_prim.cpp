/*
 * Builds the messages of the phone-book server's vocabulary and frees the memory they point to.
 * Each builder takes a zeroed block from alloc, which stamps the type, fills in its fields and
 * hands the message to the caller; fields it does not set read as zero. Passwords, user ids and
 * data are copied, so the caller's buffers may go once a builder returns. pseFreeContents does the
 * reverse at the end of a message's life: it picks the struct by the type alone and releases what
 * the message owns, after which the block itself can be freed.
 */
#include "profiles/pse_prim.h"

#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"

namespace {

// T must be the struct that belongs to type. Nothing checks the pair, and pseFreeContents later
// casts by the type alone.
template <typename T> T *alloc(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

void copyPassword(uint8_t *dst, const uint8_t *src, uint32_t length)
{
    // With a null source the field keeps the zeros from alloc.
    if (!src)
        return;
    // Copies no more than the field holds: a length of 40 copies 16 bytes, while the builder still
    // stores 40 as the length.
    btMemCopy(dst, src, length < PSE_PASSWORD_FIELD ? length : PSE_PASSWORD_FIELD);
}

// T has to be the exact struct, since packet sits at different offsets in different indications.
// The pointer is cleared so that the message does not keep a freed address.
template <typename T> void freePacket(void *payload)
{
    T *m = (T *)payload;
    pfree(m->packet);
    m->packet = nullptr;
}

} // namespace

PseActivateReq *pseBuildActivateReq(uint16_t appQueue, uint8_t option0311, uint8_t repositories)
{
    PseActivateReq *m = alloc<PseActivateReq>(PSE_ACTIVATE_REQ);
    m->appQueue = appQueue;
    m->option0311 = option0311;
    m->repositories = repositories;
    return m;
}

PseTypeOnly *pseBuildTypeOnly(PrimType type)
{
    return alloc<PseTypeOnly>(type);
}

PseConnectRes *pseBuildConnectRes(uint32_t connectionId, uint16_t maxPacket, uint8_t response)
{
    PseConnectRes *m = alloc<PseConnectRes>(PSE_CONNECT_RES);
    m->connectionId = connectionId;
    m->maxPacket = maxPacket;
    m->response = response;
    return m;
}

PseAuthChallengeReq *pseBuildAuthChallengeReq(const uint8_t *password, uint8_t length)
{
    PseAuthChallengeReq *m = alloc<PseAuthChallengeReq>(PSE_AUTH_CHALLENGE_REQ);
    // A null password counts as length 0, whatever length came with it.
    m->passwordLength = password ? length : 0;
    copyPassword(m->password, password, length);
    return m;
}

PseAuthResponseRes *pseBuildAuthResponseRes(const uint8_t *password, uint16_t length, const char *userId)
{
    PseAuthResponseRes *m = alloc<PseAuthResponseRes>(PSE_AUTH_RESPONSE_RES);
    m->passwordLength = password ? length : 0;
    copyPassword(m->password, password, length);
    // The bound is the whole field of 21 bytes, terminator included. Without a user id the field
    // stays empty, and pseAuthResponseRes then sends none.
    if (userId)
        btStrCopyBounded(m->userId, userId, sizeof m->userId);
    return m;
}

PseCodeRes *pseBuildCodeRes(PrimType type, uint32_t connectionId, uint8_t response)
{
    PseCodeRes *m = alloc<PseCodeRes>(type);
    m->connectionId = connectionId;
    m->response = response;
    return m;
}

PseSizeRes *pseBuildSizeRes(PrimType type, uint32_t connectionId, uint16_t phonebookSize, uint8_t response)
{
    PseSizeRes *m = alloc<PseSizeRes>(type);
    m->connectionId = connectionId;
    m->phonebookSize = phonebookSize;
    m->response = response;
    return m;
}

PseMchRes *pseBuildMchRes(PrimType type, uint32_t connectionId, uint8_t newMissedCalls, uint8_t response)
{
    PseMchRes *m = alloc<PseMchRes>(type);
    m->connectionId = connectionId;
    m->newMissedCalls = newMissedCalls;
    m->response = response;
    return m;
}

PseMchSizeRes *pseBuildMchSizeRes(PrimType type, uint32_t connectionId, uint16_t phonebookSize,
                                  uint8_t newMissedCalls, uint8_t response)
{
    PseMchSizeRes *m = alloc<PseMchSizeRes>(type);
    m->connectionId = connectionId;
    m->phonebookSize = phonebookSize;
    m->newMissedCalls = newMissedCalls;
    m->response = response;
    return m;
}

PseVcardEntryRes *pseBuildVcardEntryRes(uint32_t connectionId, uint8_t response)
{
    PseVcardEntryRes *m = alloc<PseVcardEntryRes>(PSE_PULL_VCARD_ENTRY_RES);
    m->connectionId = connectionId;
    m->response = response;
    return m;
}

PseDataRes *pseBuildDataRes(uint32_t connectionId, uint8_t final, uint8_t response, const uint8_t *data,
                            uint16_t length)
{
    PseDataRes *m = alloc<PseDataRes>(PSE_DATA_RES);
    m->connectionId = connectionId;
    m->final = final;
    m->response = response;
    // Data and length are set together or not at all, so a null pointer with length 50 gives a
    // message with length 0.
    if (data && length) {
        m->data = (uint8_t *)sched_alloc(length);
        btMemCopy(m->data, data, length);
        m->length = length;
    }
    return m;
}

PseSetIncomingSecurityReq *pseBuildSetIncomingSecurityReq(uint16_t queue, uint16_t level)
{
    PseSetIncomingSecurityReq *m = alloc<PseSetIncomingSecurityReq>(PSE_SET_INCOMING_SECURITY_REQ);
    m->queue = queue;
    m->level = level;
    return m;
}

void pseFreeContents(void *payload)
{
    if (!payload)
        return;
    // Reading the type through the bare pointer works because it is the first member of each
    // message.
    switch (*(const PrimType *)payload) {
    case PSE_DATA_RES: {
        PseDataRes *m = (PseDataRes *)payload;
        pfree(m->data);
        m->data = nullptr;
        break;
    }
    case PSE_AUTH_CHALLENGE_IND: {
        // The member is null in what sendAuthChallengeInd builds, so this normally has nothing to
        // release.
        PseAuthChallengeInd *m = (PseAuthChallengeInd *)payload;
        pfree(m->unused);
        m->unused = nullptr;
        break;
    }
    case PSE_PULL_MCH_IND:
        freePacket<PsePullMchInd>(payload);
        break;
    case PSE_MCH_SIZE_IND:
        freePacket<PseMchSizeInd>(payload);
        break;
    // Both types use PseNameInd, so one instantiation serves them.
    case PSE_SET_FOLDER_DOWN_IND:
    case PSE_VCARD_LISTING_SIZE_IND:
        freePacket<PseNameInd>(payload);
        break;
    case PSE_PULL_VCARD_LISTING_IND:
    case PSE_PULL_MCH_LISTING_IND:
        freePacket<PsePullListingInd>(payload);
        break;
    case PSE_PULL_VCARD_ENTRY_IND:
        freePacket<PsePullVcardEntryInd>(payload);
        break;
    case PSE_ABORT_IND:
        freePacket<PseAbortInd>(payload);
        break;
    // Types that land here have structs without pointer members. A new message that owns memory
    // needs its own case, or that memory leaks.
    default:
        break;
    }
}
