// Vendor channels of the CM and the start-up exchanges on them.
#include "drivers/profile_managers/connection_manager/cm_vendor.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "stack/common/le_bytes.h"
#include "stack/dm/dm_lib.h"
#include "stack/hci/hci_adapter.h"
#include "stack/hci/vendor_cmd_task.h"

namespace {

constexpr uint16_t kStartupKey1 = 0x0011;
constexpr uint16_t kStartupValue1 = 0x0156;
constexpr uint16_t kStartupKey2 = 0x0013;
constexpr uint16_t kStartupValue2 = 0x0009;
constexpr uint16_t kPageTimeout = 0x2EE0; // 12000 slots, 7.5 s
constexpr uint16_t kPollReady = 8;
// The number of words the memory fix copies from its source to its destination address in one read
// and one write.
constexpr uint16_t kBlockWords = 8;

// Header words of a vendor answer, read only as far as it reaches.
struct VendorWords {
    // Borrowed from the message; the view neither copies nor frees it.
    const uint8_t *data;
    uint16_t length; // bytes
    // With 11 bytes, word 4 (bytes 8 and 9) is read, but word 5 would need 12 bytes and gives 0. A
    // 0 can therefore mean a missing word, which is why the start-up code checks the size or key
    // as well as the status in word 4.
    uint16_t word(unsigned i) const { return (2u * i + 2u <= length) ? get16(data + 2 * i) : 0; }
};

// Hands the command buffer to the vendor task. The byte length comes from the command's own word
// 1, so cmd must be laid out as cmVendorCommandBuild does: 9 words make 18 bytes.
void post_vendor(MsgClass cls, uint16_t *cmd)
{
    VendorCmdMsg *m = (VendorCmdMsg *)sched_zalloc(sizeof(VendorCmdMsg));
    m->type = 0;
    m->data = (uint8_t *)cmd;
    m->length = (uint16_t)(get16((const uint8_t *)cmd + 2) * 2u);
    sched_post_message(vendorCmdQueue, cls, m);
}

void post_vendor_cfm(PrimType type, uint16_t queue, HciVendorDataInd *ind)
{
    CmVendorCommandCfm *cfm = (CmVendorCommandCfm *)sched_zalloc(sizeof(CmVendorCommandCfm));
    cfm->type = type;
    cfm->data = (uint16_t *)ind->data;
    cfm->length = ind->length;
    // The buffer has moved to the confirmation; clearing the pointer keeps the indication from
    // freeing it as well.
    ind->data = nullptr;
    sched_post_message(queue, CM_PRIM, cfm);
}


void vendor_poll_timeout(uint16_t, void *ptr)
{
    // The timer has fired, so its id is forgotten before the command prepared by peek_block is
    // sent.
    if (cmData)
        cmData->memFixTimer = TIMER_ID_NONE;
    post_vendor(CLASS_VENDOR, (uint16_t *)ptr);
}

// Asks for the one word that shows whether the block is ready. The answer returns through
// startup_reply to peek_block.
void peek_word(CmData *cm)
{
    const uint16_t zero = 0;
    post_vendor(CLASS_VENDOR, cmVendorCommandBuild(CM_VND_GET, CM_VND_SEQ_PEEK, CM_VND_VAR_MEMORY, cm->memFixPoll, 1,
                                                   &zero, 1));
}

void peek_block(CmData *cm, const VendorWords &w)
{
    // A failed answer, or one that is not 8 header words plus 1 value, skips the memory fix, and
    // start-up goes on without it.
    if (w.word(4) != 0 || w.word(1) != CM_VND_HEADER_WORDS + 1) {
        cmStartupWritePageTimeout(cm);
        return;
    }
    if (w.word(CM_VND_HEADER_WORDS) < kPollReady) {
        // The counter starts at 0, so the first read is followed by up to 10 repeats, 0.5 s apart.
        // If the answer to the tenth is still below 8, the fix is skipped.
        if (cm->memFixPolls >= CM_MEMFIX_MAX_REPOLLS) {
            // A controller (or a channel that echoes) that never shows the
            // block ready would hold start-up for ever.
            DLOGE("%s error: memory fix not ready after %d polls, skipped\n", "cmVendorPeekBlock",
                  CM_MEMFIX_MAX_REPOLLS);
            cmStartupWritePageTimeout(cm);
            return;
        }
        ++cm->memFixPolls;
        const uint16_t zero = 0;
        uint16_t *cmd = cmVendorCommandBuild(CM_VND_GET, CM_VND_SEQ_PEEK, CM_VND_VAR_MEMORY, cm->memFixPoll, 1, &zero, 1);
        // The command is built now and travels as the timer's argument; vendor_poll_timeout posts
        // it half a second later.
        cm->memFixTimer = sched_add_timer(CM_MEMFIX_POLL_US, vendor_poll_timeout, 0, cmd);
        return;
    }
    const uint16_t zeros[kBlockWords] = {};
    // The word is ready, so the block itself is read. The different sequence number leads the
    // answer to poke_block instead of back here.
    post_vendor(CLASS_VENDOR, cmVendorCommandBuild(CM_VND_GET, CM_VND_SEQ_READ, CM_VND_VAR_MEMORY, cm->memFixSource,
                                                   kBlockWords, zeros, kBlockWords));
}

void poke_block(CmData *cm, const VendorWords &w)
{
    // The answer must have 16 words, 8 of header and 8 of data. Without this check a short answer
    // would be written to the controller as zeros, since missing words read as 0.
    if (w.word(4) != 0 || w.word(1) != CM_VND_HEADER_WORDS + kBlockWords) {
        cmStartupWritePageTimeout(cm);
        return;
    }
    uint16_t block[kBlockWords];
    for (unsigned i = 0; i < kBlockWords; ++i)
        block[i] = w.word(CM_VND_HEADER_WORDS + i);
    post_vendor(CLASS_VENDOR, cmVendorCommandBuild(CM_VND_SET, CM_VND_SEQ_WRITE, CM_VND_VAR_MEMORY, cm->memFixDest,
                                                   kBlockWords, block, kBlockWords));
}

// Moves start-up on by one vendor answer. It only borrows the data, which cmVendorEventHandler
// frees afterwards.
void startup_reply(CmData *cm, HciVendorDataInd *ind)
{
    VendorWords w = {ind->data, ind->data ? ind->length : (uint16_t)0};
    uint16_t varId = w.word(3);
    if (varId == CM_VND_VAR_MEMORY) {
        uint16_t seq = w.word(2);
        // The sequence number tells the stages apart: peek, read, then write. The answer to the
        // write takes the last branch, which ends the fix and writes the page timeout.
        if (seq == CM_VND_SEQ_PEEK)
            peek_block(cm, w);
        else if (seq == CM_VND_SEQ_READ)
            poke_block(cm, w);
        else
            cmStartupWritePageTimeout(cm);
        return;
    }
    // startupExchange is 1 while the second key is on its way. A good answer for key 0x0011 sets
    // it and sends key 0x0013; the answer to that one clears it, does not match the first key, and
    // falls through to the registration.
    if (varId == CM_VND_VAR_KEYSTORE && cm->startupExchange == 1)
        cm->startupExchange = 0;
    if (w.word(4) == 0 && varId == CM_VND_VAR_KEYSTORE && w.word(5) == kStartupKey1) {
        cm->startupExchange = 1;
        post_vendor(CLASS_VENDOR,
                    cmVendorCommandBuild(CM_VND_SET, CM_VND_SEQ_KEY, CM_VND_VAR_KEYSTORE, kStartupKey2, 1,
                                         &kStartupValue2, 1));
        return;
    }
    // A refused key also ends here, so start-up does not depend on the key store accepting the
    // values.
    dmSendRegisterReq(cmQueue);
}

// Takes the lock of its channel for the request in recvMsgP and passes the
// command on; the command's buffer goes with it.
void channel_send(CmData *cm, MsgClass cls, uint8_t *held, uint16_t *requester)
{
    // The requester is noted in cm because the answer is later sent to the queue stored there,
    // when this request is no longer at hand.
    CmVendorCommandReq *req = (CmVendorCommandReq *)cm->recvMsgP;
    *held = 1;
    *requester = req->queueId;
    VendorCmdMsg *m = (VendorCmdMsg *)sched_zalloc(sizeof(VendorCmdMsg));
    m->type = 0;
    m->data = (uint8_t *)req->data;
    m->length = req->length;
    // The buffer now belongs to the posted message; the request must not keep a second pointer to
    // it.
    req->data = nullptr;
    sched_post_message(vendorCmdQueue, cls, m);
}

// Each channel has its own class, lock, requester and save queue, so a command waiting on one does
// not hold up the other.
void vendor_send(CmData *cm)
{
    channel_send(cm, CLASS_VENDOR, &cm->vendorLockHeld, &cm->vendorRequester);
}

void vendor_ch2_send(CmData *cm)
{
    channel_send(cm, CLASS_VENDOR2, &cm->vendor2LockHeld, &cm->vendor2Requester);
}

} // namespace

// Returns a new buffer that passes to the caller. Answers are read with the same layout: word 1
// total words, 2 sequence, 3 variable, 4 status (0 in a command), 5 key or address, values from
// word 8. The values are copied, so the caller's array may be a local one.
uint16_t *cmVendorCommandBuild(uint16_t reqType, uint16_t seq, uint16_t varId, uint16_t keyOrAddr,
                               uint16_t valueLength, const uint16_t *values, uint16_t valueWords)
{
    uint16_t words = (uint16_t)(CM_VND_HEADER_WORDS + valueWords);
    uint8_t *cmd = (uint8_t *)sched_zalloc(words * 2u);
    const uint16_t head[CM_VND_HEADER_WORDS] = {reqType, words, seq, varId, 0, keyOrAddr, valueLength, 0};
    for (unsigned i = 0; i < CM_VND_HEADER_WORDS; ++i)
        put16(cmd + 2 * i, head[i]);
    for (unsigned i = 0; i < valueWords; ++i)
        put16(cmd + 2 * (CM_VND_HEADER_WORDS + i), values[i]);
    return (uint16_t *)cmd;
}

// Sends the first key-store write. The rest of the exchange is driven by the answers in
// startup_reply.
void cmVendorStartupBegin(CmData *)
{
    post_vendor(CLASS_VENDOR, cmVendorCommandBuild(CM_VND_SET, CM_VND_SEQ_KEY, CM_VND_VAR_KEYSTORE, kStartupKey1, 1,
                                                   &kStartupValue1, 1));
}

void cmStartupWritePageTimeout(CmData *cm)
{
    // The step is set before the request so that cmDmWritePageTimeoutCfmHandler recognises the
    // answer and carries on with the scan settings.
    cm->startupStep = CM_SU_PAGE_TIMEOUT;
    dmSendWritePageTimeoutReq(kPageTimeout);
}

void cmVendorBuildSelect(CmData *cm)
{
    const DmReadLocalVersionCfm *cfm = (const DmReadLocalVersionCfm *)cm->recvMsgP;
    if (cfm->status != 0) {
        // If the version cannot be read, the oldest one is assumed, so the start-up steps that
        // need a newer controller are left out.
        cm->version = 1;
        cmStartupWritePageTimeout(cm);
        return;
    }
    // This value decides the branches in cm_startup_config.cpp and must be set before the page
    // timeout is written.
    cm->version = cfm->ret.lmpVersion;
    const CmMemFix *fix = cmMemFixFor(cfm->ret.hciRevision);
    if (!fix) {
        cmStartupWritePageTimeout(cm);
        return;
    }
    // The addresses are kept in cm because the fix runs over several answers, each handled in its
    // own call. The poll counter starts again with each fix.
    cm->memFixPoll = fix->poll;
    cm->memFixSource = fix->source;
    cm->memFixDest = fix->dest;
    cm->memFixPolls = 0;
    peek_word(cm);
}

void cmVendorEventHandler(CmData *cm)
{
    HciVendorDataInd *ind = (HciVendorDataInd *)cm->recvMsgP;
    if (ind->type != HCI_VENDOR_TYPE_UP) {
        pfree(ind->data);
        ind->data = nullptr;
        dmSendRegisterReq(cmQueue);
        return;
    }
    // During start-up the answers belong to the CM's own exchange, so they are used and freed here
    // instead of going to a requester.
    if (cm->globalState == startup_s) {
        startup_reply(cm, ind);
        pfree(ind->data);
        ind->data = nullptr;
        return;
    }
    // The confirmation is posted before the unlock is requested: the next command overwrites
    // vendorRequester as soon as the lock is passed on.
    post_vendor_cfm(CM_VENDOR_COMMAND_CFM, cm->vendorRequester, ind);
    cmPostTypeOnly(CM_VENDOR_UNLOCK_REQ);
}

void cmVendorCh2EventHandler(CmData *cm)
{
    HciVendorDataInd *ind = (HciVendorDataInd *)cm->recvMsgP;
    if (ind->type != HCI_VENDOR_TYPE_UP) {
        pfree(ind->data);
        ind->data = nullptr;
        return;
    }
    // Same order as on the first channel: the stored requester is used before the unlock lets
    // another command replace it.
    post_vendor_cfm(CM_VENDOR_COMMAND_CH2_CFM, cm->vendor2Requester, ind);
    cmPostTypeOnly(CM_VENDOR_CH2_UNLOCK_REQ);
}

void cmVendorCommandReqHandler(CmData *cm)
{
    if (cm->vendorLockHeld) {
        // The whole message waits in the save queue, and recvMsgP is cleared because the message
        // is no longer this handler's to dispose of.
        msgSaveQueuePut(&cm->vendorSaveQueue, CM_PRIM, cm->recvMsgP);
        cm->recvMsgP = nullptr;
        return;
    }
    vendor_send(cm);
}

void cmVendorCh2ReqHandler(CmData *cm)
{
    if (cm->vendor2LockHeld) {
        msgSaveQueuePut(&cm->vendor2SaveQueue, CM_PRIM, cm->recvMsgP);
        cm->recvMsgP = nullptr;
        return;
    }
    vendor_ch2_send(cm);
}

void cmVendorUnlockHandler(CmData *cm)
{
    cm->vendorLockHeld = 0;
    void *saved = nullptr;
    if (!msgSaveQueueTake(&cm->vendorSaveQueue, nullptr, &saved))
        return;
    // The saved request takes the place of the unlock message, as channel_send reads its request
    // from recvMsgP. The lock is taken again within this call, so no newly arrived command can get
    // in between.
    pfree(cm->recvMsgP);
    cm->recvMsgP = saved;
    vendor_send(cm);
}

void cmVendorCh2UnlockHandler(CmData *cm)
{
    cm->vendor2LockHeld = 0;
    void *saved = nullptr;
    if (!msgSaveQueueTake(&cm->vendor2SaveQueue, nullptr, &saved))
        return;
    // As on the first channel, the unlock message is freed before its pointer is replaced, or it
    // would be lost.
    pfree(cm->recvMsgP);
    cm->recvMsgP = saved;
    vendor_ch2_send(cm);
}

// Takes the answers to vendor commands the CM sent as its own requester and sorts them by
// variable, and for the key store also by key. Other answers are just freed.
void cmOwnVendorCfmHandler(CmData *cm)
{
    CmVendorCommandCfm *cfm = (CmVendorCommandCfm *)cm->recvMsgP;
    VendorWords w = {(const uint8_t *)cfm->data, cfm->data ? cfm->length : (uint16_t)0};
    uint16_t varId = w.word(3);
    if (varId == CM_VND_VAR_SCO)
        cmScoVendorCfm(cm, w.data, w.length);
    else if (varId == CM_VND_VAR_KEYSTORE && w.word(5) == CM_FILTER_COUNT_KEY)
        cmEventFilterCountCfm(cm, w.word(4), w.word(CM_VND_HEADER_WORDS));
    // The data is freed once the calls above return, so they must not keep the pointer they were
    // given.
    pfree(cfm->data);
    cfm->data = nullptr;
}
