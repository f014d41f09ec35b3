/*
 * Keeps RFCOMM's tables: a list of multiplexers sorted by id, a list of DLCs under each, and the
 * array of server channel owners. rfcMuxNew creates a multiplexer with its control DLC, and
 * rfcDlcNew appends further DLCs, taking their owner from the channel array and their frame size
 * and flow mode from the multiplexer. Freeing stops timers and releases queued frames before the
 * record itself, so pointers from earlier lookups die with it. rfcInstanceReset first frees the
 * existing list, so it needs an instance that is zeroed or already in use.
 */
#include "stack/rfcomm/rfc_records.h"

#include <cstring>

void rfcInstanceReset(RfcInstance *rfc)
{
    rfcMuxFreeAll(rfc);
    for (QueueId &q : rfc->serverChannels)
        q = QUEUE_ID_NONE;
    rfc->serverChannelCount = 0;
    rfc->initRequester = QUEUE_ID_NONE;
    rfc->initValue = 0;
    rfc->nextDlcId = 0;
    rfc->reportQueue = QUEUE_ID_NONE;
    rfc->reportThreshold = 0;
    rfc->reportInterval = 0;
}

// The channel number is the slot index plus one: the first owner goes into slot 0 and gets channel
// 1, the thirtieth gets 30, and the next request gets 0.
uint8_t rfcAllocServerChannel(RfcInstance *rfc, QueueId owner)
{
    if (rfc->serverChannelCount >= RFC_MAX_SERVER_CHANNELS)
        return 0;
    rfc->serverChannels[rfc->serverChannelCount++] = owner;
    return rfc->serverChannelCount;
}

QueueId rfcServerChannelQueue(const RfcInstance *rfc, uint8_t channel)
{
    // Channel 0, which the control DLC uses, has no owner and would index below the array.
    if (channel < 1 || channel > rfc->serverChannelCount)
        return QUEUE_ID_NONE;
    return rfc->serverChannels[channel - 1];
}

void rfcTimerStop(TimerId *timer)
{
    if (*timer != TIMER_ID_NONE)
        sched_cancel_timer(*timer, nullptr, nullptr);
    *timer = TIMER_ID_NONE;
}

RfcMux *rfcMuxNew(RfcInstance *rfc, const BdAddr *addr)
{
    // The list is sorted by id: find the free id and the link it goes after.
    RfcMux **link = &rfc->muxes;
    uint16_t id;
    // With 5 as the lowest id the new one is 4 and goes to the head. With ids 0, 1, 2 and 4 the
    // walk below stops at 3, with link at the place before 4, so the list stays sorted.
    if (*link && (*link)->id > 0) {
        id = (uint16_t)((*link)->id - 1);
    } else {
        id = 0;
        while (*link && (*link)->id == id) {
            link = &(*link)->next;
            id++;
        }
        // Ids therefore end at 253, which keeps RFC_MUX_ID_NONE free as a marker.
        if (id >= RFC_MAX_MUXES)
            return nullptr;
    }
    RfcMux *mux = (RfcMux *)sched_zalloc(sizeof(RfcMux));
    mux->id = (uint8_t)id;
    mux->user = rfc->initRequester;
    mux->baud = RFC_BAUD_NONE;
    mux->peerBaud = RFC_BAUD_NONE;
    mux->maxFrame = RFC_DEFAULT_FRAME;
    mux->frameLimit = RFC_DEFAULT_FRAME_LIMIT;
    mux->addr = *addr;
    mux->next = *link;
    *link = mux;
    // Comes after the fields above because rfcDlcNew copies maxFrame from the multiplexer. As the
    // first DLC created it also heads the list.
    rfcDlcNew(rfc, mux, 0, 0);
    return mux;
}

static void freeTxQueue(RfcDlc *dlc)
{
    while (dlc->txHead) {
        RfcTxEntry *e = dlc->txHead;
        dlc->txHead = e->next;
        msgBlockFreeChain(e->frame);
        pfree(e);
    }
    dlc->txTail = nullptr;
}

static void stopDlcTimers(RfcDlc *dlc)
{
    rfcTimerStop(&dlc->sabmTimer);
    rfcTimerStop(&dlc->discTimer);
    rfcTimerStop(&dlc->pnTimer);
    rfcTimerStop(&dlc->rpnTimer);
    rfcTimerStop(&dlc->mscTimer);
    rfcTimerStop(&dlc->rlsTimer);
}

void rfcMuxFree(RfcInstance *rfc, RfcMux *mux)
{
    for (RfcMux **p = &rfc->muxes; *p; p = &(*p)->next) {
        if (*p == mux) {
            *p = mux->next;
            break;
        }
    }
    // The DLC counter and the tail pointer are not kept up here, since the multiplexer itself is
    // freed below.
    while (mux->dlcs) {
        RfcDlc *d = mux->dlcs;
        mux->dlcs = d->next;
        stopDlcTimers(d);
        freeTxQueue(d);
        pfree(d);
    }
    // A timer left running would expire for a multiplexer that no longer exists.
    rfcTimerStop(&mux->controlTimer);
    rfcTimerStop(&mux->testTimer);
    rfcTimerStop(&mux->closeTimer);
    pfree(mux);
}

void rfcMuxFreeAll(RfcInstance *rfc)
{
    while (rfc->muxes)
        rfcMuxFree(rfc, rfc->muxes);
}

RfcMux *rfcMuxById(const RfcInstance *rfc, uint8_t id)
{
    for (RfcMux *m = rfc->muxes; m; m = m->next)
        if (m->id == id)
            return m;
    return nullptr;
}

RfcMux *rfcMuxByCid(const RfcInstance *rfc, uint16_t cid)
{
    // 0 means no L2CAP channel yet. Several multiplexers can have it at once, so it must not
    // match.
    if (cid == 0)
        return nullptr;
    for (RfcMux *m = rfc->muxes; m; m = m->next)
        if (m->cid == cid)
            return m;
    return nullptr;
}

RfcMux *rfcMuxByAddr(const RfcInstance *rfc, const BdAddr *addr)
{
    // A record fresh from rfcMuxNew is zeroed and thus also in state 0; it is found by address
    // only once its state has moved on.
    for (RfcMux *m = rfc->muxes; m; m = m->next)
        if (m->state != 0 && deviceAddrEqual(&m->addr, addr))
            return m;
    return nullptr;
}

RfcDlc *rfcDlcNew(RfcInstance *rfc, RfcMux *mux, uint8_t serverChannel, uint8_t dlci)
{
    RfcDlc *d = (RfcDlc *)sched_zalloc(sizeof(RfcDlc));
    d->mux = mux;
    d->serverChannel = serverChannel;
    d->dlci = dlci;
    d->user = rfcServerChannelQueue(rfc, serverChannel);
    d->id = rfc->nextDlcId++;
    // The smaller of the two: a multiplexer limit of 100 gives 100, one of 667 gives 127.
    d->maxFrame = mux->maxFrame < RFC_DEFAULT_FRAME ? mux->maxFrame : RFC_DEFAULT_FRAME;
    d->creditFlow = mux->creditFlow;
    d->flags = RFC_DLC_F_NEW;
    if (mux->dlcTail)
        mux->dlcTail->next = d;
    else
        mux->dlcs = d;
    mux->dlcTail = d;
    if (dlci != 0)
        mux->dataDlcs++;
    return d;
}

void rfcDlcEnd(RfcDlc *dlc)
{
    RfcMux *mux = dlc->mux;
    RfcDlc *prev = nullptr;
    for (RfcDlc *d = mux->dlcs; d; prev = d, d = d->next) {
        if (d != dlc)
            continue;
        if (prev)
            prev->next = d->next;
        else
            mux->dlcs = d->next;
        // When the last DLC goes, the tail moves back to its predecessor, or to null if the list
        // is now empty; otherwise rfcDlcNew would append to freed memory.
        if (mux->dlcTail == d)
            mux->dlcTail = prev;
        break;
    }
    if (mux->lastServed == dlc)
        mux->lastServed = nullptr;
    if (mux->awaitingConfirm == dlc)
        mux->awaitingConfirm = nullptr;
    if (dlc->dlci != 0 && mux->dataDlcs > 0)
        mux->dataDlcs--;
    stopDlcTimers(dlc);
    freeTxQueue(dlc);
    pfree(dlc);
}

RfcDlc *rfcDlcByDlci(const RfcMux *mux, uint8_t dlci)
{
    for (RfcDlc *d = mux->dlcs; d; d = d->next)
        if (d->dlci == dlci)
            return d;
    return nullptr;
}

RfcDlc *rfcDlcByServerChannel(const RfcMux *mux, uint8_t serverChannel)
{
    for (RfcDlc *d = mux->dlcs; d; d = d->next)
        if (d->dlci != 0 && d->serverChannel == serverChannel)
            return d;
    return nullptr;
}

RfcDlc *rfcDlcById(const RfcMux *mux, uint32_t id)
{
    for (RfcDlc *d = mux->dlcs; d; d = d->next)
        if (d->id == id)
            return d;
    return nullptr;
}

// The low bit keeps the two sides' channels apart: channel 5 gives 10 when this side started the
// multiplexer and 11 otherwise.
uint8_t rfcDlciOf(const RfcMux *mux, uint8_t remoteServerChannel)
{
    return (uint8_t)(remoteServerChannel << 1 | (mux->initiator ? 0 : 1));
}
