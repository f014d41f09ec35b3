// AT traffic on a connection: sending in frame-sized pieces with one data
// request outstanding, the receive buffer cut into units, and the scanner
// that turns each unit into what the application is told.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "core/text_utils.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/hf_at.h"
#include "profiles/hf_inst.h"
#include "stack/common/msg_block.h"

namespace {

// Carries the instance and role through the framer's untyped context. It lives on the stack of
// hfAtDataInd, so it is valid only while the units are being handed out.
struct ScanCtx {
    HfInstance *inst;
    uint8_t role;
};

// Passes the unit copy on to hfAtResultScan, which must free it or give it away.
void scan_unit(void *ctx, char *unit, uint16_t length)
{
    ScanCtx *c = static_cast<ScanCtx *>(ctx);
    hfAtResultScan(c->inst, c->role, unit, length);
}

// The context here is the instance itself, not a ScanCtx.
void send_ciev(void *ctx, HfCievInd *ind)
{
    hfToApp(static_cast<HfInstance *>(ctx), ind);
}

void conn_of(HfInstance *inst, uint8_t role, uint8_t *link, uint8_t *channel)
{
    if (role == HF_ROLE_HF) {
        *link = inst->hf->link;
        *channel = inst->hf->serverChannel;
    } else {
        *link = inst->hs->link;
        *channel = inst->hs->serverChannel;
    }
}

template <typename T> T *up(PrimType type)
{
    T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

} // namespace

HfAtChannel *hfRoleChannel(HfInstance *inst, uint8_t role)
{
    return role == HF_ROLE_HF ? inst->hf->atChannel : inst->hs->atChannel;
}

// Drops queued requests and half-received text. Setting ready again matters because a send would
// otherwise queue behind a confirmation that belongs to the old state.
void hfAtChannelReset(HfAtChannel *ch)
{
    hfDrainQueue(&ch->pending);
    pfree(ch->rxBuffer);
    ch->rxBuffer = nullptr;
    ch->rxLength = 0;
    ch->ready = 1;
    ch->okToSwallow = 0;
}

// Takes ownership of text and frees it after cutting it up. With a frame of 128, 300 bytes go as
// 128, 128 and 44; the first is sent if the channel is ready, the others wait in pending for
// hfAtDataCfm.
void hfSendAtData(HfInstance *inst, uint16_t length, char *text, uint8_t role)
{
    if (!text)
        return;
    log_at_trace(">", text, length);
    HfAtChannel *ch = hfRoleChannel(inst, role);
    uint8_t link, channel;
    conn_of(inst, role, &link, &channel);
    // A maxFrame of 0 falls back to the default; a piece size of 0 would never end the loop.
    uint16_t frame = ch->maxFrame ? ch->maxFrame : HF_MAX_FRAME;
    for (uint16_t at = 0; at < length;) {
        uint16_t n = (uint16_t)(length - at < frame ? length - at : frame);
        uint8_t *piece = static_cast<uint8_t *>(sched_alloc(n));
        std::memcpy(piece, text + at, n);
        CmDataReq *req = cmBuildDataReq(link, channel, n, piece);
        if (ch->ready) {
            // Cleared before sending, so the next piece goes to the queue and order is kept.
            ch->ready = 0;
            hfToCm(req);
        } else {
            msgSaveQueuePut(&ch->pending, CM_PRIM, req);
        }
        at = (uint16_t)(at + n);
    }
    pfree(text);
}

void hfSendAtText(HfInstance *inst, const char *text, uint8_t role)
{
    // The copy is needed because hfSendAtData frees its text, while callers may pass a literal.
    hfSendAtData(inst, (uint16_t)std::strlen(text), hfTextDup(text), role);
}

void hfAtDataCfm(HfInstance *inst, uint8_t role)
{
    HfAtChannel *ch = hfRoleChannel(inst, role);
    MsgClass cls;
    void *req;
    // While requests are waiting, ready stays 0 and each confirmation releases just one. It
    // returns to 1 only when the queue is empty.
    if (msgSaveQueueTake(&ch->pending, &cls, &req))
        hfToCm(req);
    else
        ch->ready = 1;
}

void hfAtDataInd(HfInstance *inst, uint8_t role, void *msg)
{
    CmDataInd *d = static_cast<CmDataInd *>(msg);
    // Answered before the data is looked at, so an empty indication gets its response too.
    hfToCm(cmBuildDataRes(d->linkId, d->serverChannel));
    HfAtChannel *ch = hfRoleChannel(inst, role);
    uint16_t n = msgBlockChainLength(d->data);
    if (n) {
        // A result may be split over several indications, so new bytes are joined to those kept
        // from earlier ones.
        uint8_t *joined = static_cast<uint8_t *>(sched_alloc(ch->rxLength + n));
        if (ch->rxLength)
            std::memcpy(joined, ch->rxBuffer, ch->rxLength);
        msgBlockChainPeek(d->data, 0, joined + ch->rxLength, n);
        pfree(ch->rxBuffer);
        ch->rxBuffer = joined;
        ch->rxLength += n;
    }
    if (!ch->rxBuffer)
        return;
    bool complete = hfAtFrameComplete(ch->rxBuffer, ch->rxLength);
    // Partial text waits for more data until the limit. From there on it is processed anyway, so
    // that input without a result end cannot grow the buffer without bound.
    if (!complete && ch->rxLength < HF_RX_BUFFER_MAX)
        return;
    // Detached first: what the units set off may reset the channel.
    uint8_t *buf = ch->rxBuffer;
    uint32_t length = ch->rxLength;
    ch->rxBuffer = nullptr;
    ch->rxLength = 0;
    if (complete)
        log_at_trace("<", reinterpret_cast<const char *>(buf), (int)length);
    ScanCtx ctx = {inst, role};
    uint32_t used = hfAtFrameUnits(buf, length, scan_unit, &ctx);
    if (!complete)
        DLOGE("%s error: %u bytes without a result end, %u dropped\n", "hfAtDataInd", (unsigned)length,
              (unsigned)(length - used));
    pfree(buf);
}

// The unit becomes the message's text, so the caller must not free it afterwards.
void hfPassUpRaw(HfInstance *inst, uint8_t role, char *unit, uint16_t length)
{
    HfAtCmdInd *m = up<HfAtCmdInd>(HF_AT_CMD_IND);
    m->length = length;
    m->text = unit;
    m->role = role;
    hfToApp(inst, m);
}

// Owns the unit: each path frees it or passes it on. Results that arrive during connection set-up
// go to the set-up handlers; later ones are decoded, swallowed or passed up raw.
void hfAtResultScan(HfInstance *inst, uint8_t role, char *unit, uint16_t length)
{
    HfConnection *hf = inst->hf;
    uint16_t number = 0;
    uint8_t token = hfAtToken(unit, &number);
    if (role == HF_ROLE_HS && inst->hs->state == HS_ST_CONNECT) {
        hsSetupResult(inst, token);
        // This handler gets only the token, so the unit is freed here. The HF handler below
        // receives the unit itself.
        pfree(unit);
        return;
    }
    if (role == HF_ROLE_HF && hf->state == HF_ST_SERVICE_SEARCH) {
        hfSetupResult(inst, token, number, unit, length);
        return;
    }
    void *ind = nullptr;
    switch (token) {
    case HF_TOK_CLCC: ind = hfDecodeClcc(unit); break;
    case HF_TOK_CME_ERROR: ind = hfDecodeCmeError(unit); break;
    case HF_TOK_CNUM: ind = hfDecodeCnum(unit); break;
    case HF_TOK_COPS:
        ind = hfDecodeCops(unit);
        hf->setupStep = HF_STEP_IDLE;
        // The OK that closes the operator answer is then swallowed and not shown to the
        // application.
        hf->atChannel->okToSwallow = 1;
        break;
    case HF_TOK_VGM:
    case HF_TOK_VGS: {
        bool remote = role == HF_ROLE_HS ? inst->hs->remoteVolume != 0 : (hf->ownFeatures & 0x10) != 0;
        // Gains run from 0 to 15. Other values, or a side without remote volume, produce no
        // indication.
        if (number < 16 && remote) {
            HfVolumeInd *v = up<HfVolumeInd>(token == HF_TOK_VGS ? HF_SPEAKER_VOLUME_IND : HF_MIC_VOLUME_IND);
            v->gain = (uint8_t)number;
            v->role = role;
            ind = v;
        }
        break;
    }
    case HF_TOK_OK:
        // Checked before the swallow count, so the OK to the format command starts the query and
        // leaves the count alone.
        if (hf->setupStep == HF_STEP_COPS_SET) {
            sched_post_message(hfQueue, HF_PRIM, hfBuildCopsQueryCmd(HF_ROLE_HF));
            hf->setupStep = HF_STEP_IDLE;
        } else if (hf->atChannel->okToSwallow > 0) {
            hf->atChannel->okToSwallow--;
        } else {
            hfPassUpRaw(inst, role, unit, length);
            return;
        }
        break;
    case HF_TOK_ERROR:
        if (hf->setupStep == HF_STEP_COPS_SET) {
            // An ERROR has no operator fields, so this yields an indication with valid 0 and the
            // application still gets an answer.
            ind = hfDecodeCops(unit);
            hf->setupStep = HF_STEP_IDLE;
            hf->atChannel->okToSwallow = 1;
        } else {
            hfPassUpRaw(inst, role, unit, length);
            return;
        }
        break;
    case HF_TOK_RING: {
        HfRoleInd *r = up<HfRoleInd>(HF_RING_IND);
        r->role = role;
        ind = r;
        break;
    }
    case HF_TOK_BSIR: {
        HfInbandRingInd *r = up<HfInbandRingInd>(HF_INBAND_RING_IND);
        r->value = (uint8_t)number;
        r->role = role;
        ind = r;
        break;
    }
    case HF_TOK_BTRH: ind = hfDecodeBtrh(unit); break;
    case HF_TOK_CIEV: ind = hfDecodeCiev(unit, hf->indicatorText); break;
    // Sends one indication per value through the callback, so ind stays null.
    case HF_TOK_CIND: hfDecodeCindValues(unit, hf->indicatorText, send_ciev, inst); break;
    default:
        // Unknown results go up raw, but are dropped once a disconnect has been requested.
        if (!hf->disconnectRequested) {
            hfPassUpRaw(inst, role, unit, length);
            return;
        }
        break;
    }
    if (ind)
        hfToApp(inst, ind);
    pfree(unit);
}
