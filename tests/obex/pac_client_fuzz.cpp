// Input: records of a kind byte, a length byte and that many bytes, played
// to the phone-book client in its task row after its start-up and a
// connect up to the OBEX CONNECT: kind 0 a received RFCOMM block (joined
// into packets by the transport), 1 an application request chosen by the
// first byte, 2 a data confirmation, 3 the clock moved on by the first byte
// in 100 ms steps, 4 the link lost and a fresh connect (authenticating
// when the first byte is odd). Every other task drains its queue.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "apps/pbap_app.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "platform/android_log.h"
#include "profiles/pac_prim.h"
#include "profiles/pac_task.h"
#include "stack/common/msg_block.h"

namespace {

// Simulated time in microseconds: a time record adds 100000 per step. It moves only when a record
// says so, so an input replays with the same timing.
uint32_t g_now = 0;

uint32_t fuzzClock()
{
    return g_now;
}

// Frees by direction: what reaches cmQueue is a request going down and is handed whole to
// cmFreeDownPrim; anything else has its contents freed first and then the message itself.
void drain(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        if (self == cmQueue) {
            cmFreeDownPrim(payload);
        } else {
            pacFreeUpstreamContents(payload);
            pfree(payload);
        }
    }
}

// The client's row is recognised by the address of its queue variable, not by the id stored in it.
// That row gets the real task functions, the others get drain.
void table(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &pbapClientQueue)
            sched_register_task(t.queue, pacTaskDeinit, pacTaskInit, pacTaskHandler, inst);
        else
            sched_register_task(t.queue, nullptr, nullptr, drain, inst);
    }
}

template <typename T> T *up(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

// Posts and then runs the scheduler, so the client has handled one message before the next record
// is read. The message must come from the heap, as it is not freed here.
void give(void *m, MsgClass cls = CM_PRIM)
{
    sched_post_message(pbapClientQueue, cls, m);
    sched_run_until_idle(100);
}

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

// The order is the one the client goes through: request, search confirmed, search closed, RFCOMM
// up. Link 1 and channel 5 must stay the same as in the data, confirmation and disconnect records
// below, which name this connection.
void connectUpToObex(uint8_t authenticate)
{
    give(pacBuildConnectReq(pbapAppQueue, 0x1F00, kPhone, authenticate, "0000"), PAC_PRIM);
    give(up<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM));
    give(up<CmSdcCloseInd>(CM_SDC_CLOSE_IND));
    CmConnectCfm *cfm = up<CmConnectCfm>(CM_CONNECT_CFM);
    cfm->linkId = 1;
    cfm->serverChannel = 5;
    cfm->maxFrameSize = 127;
    give(cfm);
}

void *requestOf(uint8_t which, const uint8_t *b, size_t n)
{
    // The first byte has already chosen the request, so the second one varies its arguments; a
    // one-byte record gives 0.
    uint8_t v = n > 1 ? b[1] : 0;
    // The remainder doubles as a PrimType in the default branch: a first byte of 18 gives 3, which
    // has no case and goes out as a bare type.
    switch (which % 15) {
    case 0:
        return pacBuildConnectReq(pbapAppQueue, (uint16_t)(v << 8), kPhone, v & 1, "1234");
    case 1: {
        // The password bytes start with the selector byte itself. An empty record selects request
        // 0, so n is at least 1 here.
        PacAuthResponseRes *r = pacBuildAuthResponseRes(b, (uint16_t)(n > 16 ? 16 : n), "user");
        r->passwordLength = v; // any length the message may claim
        return r;
    }
    case 2:
        // Bits of v pick the variant: 3 gives no name, the second repository and an offset of 3.
        return pacBuildPullPhonebookReq(v & 1 ? nullptr : "pb.vcf", v & 2 ? 1 : 0, 0x85, 0, 0xFFFF, v);
    case 4:
        return pacBuildSetPhonebookDownReq(v & 1 ? nullptr : "pb");
    case 7: {
        char search[256];
        // At most 255, so the terminator lands at index 255 at the latest, the last place in the
        // array.
        size_t len = v;
        memset(search, 'a', len);
        search[len] = 0;
        return pacBuildPullVcardListingReq("pb", 0, v & 1 ? nullptr : search, 0, 10, 0);
    }
    case 9:
        return pacBuildPullVcardEntryReq("1.vcf", 0, 0);
    case 12:
        return pacBuildDisconnectReq(v & 1);
    case 14:
        return pacBuildSetOutgoingSecurityReq(pbapAppQueue, v);
    default:
        return pacBuildTypeOnly((PrimType)(which % 15));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = false;
    if (!once) {
        plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
        sched_set_clock(fuzzClock);
        once = true;
    }
    g_now = 0;
    // The table has to be set before init_sched, which builds the instance with its tasks.
    sched_set_task_table(table);
    SchedInstance *inst = init_sched(0);
    sched_run_until_idle(100);
    // Both registrations are confirmed before connecting, because the client holds connect
    // requests until it has its channel.
    give(up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM));
    CmRegisterCfm *reg = up<CmRegisterCfm>(CM_REGISTER_CFM);
    reg->serverChannel = 5;
    give(reg);
    connectUpToObex(0);

    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t kind = data[at];
        size_t n = data[at + 1];
        at += 2;
        // A length byte past the end is cut to what is left: with 10 bytes of input, a first
        // record claiming 200 gets 8. Since at never exceeds size, the subtraction cannot wrap.
        if (n > size - at)
            n = size - at;
        const uint8_t *b = data + at;
        at += n;
        switch (kind % 5) {
        case 0: {
            CmDataInd *ind = up<CmDataInd>(CM_DATA_IND);
            ind->linkId = 1;
            ind->serverChannel = 5;
            // An empty block is delivered too; just the copy is skipped. The block goes to the
            // client along with the indication.
            ind->data = msgBlockNew((uint16_t)n);
            if (n)
                memcpy(msgBlockData(ind->data), b, n);
            ind->length = (uint16_t)n;
            give(ind);
            break;
        }
        case 1:
            give(requestOf(n ? b[0] : 0, b, n), PAC_PRIM);
            break;
        case 2: {
            CmDataCfm *c = up<CmDataCfm>(CM_DATA_CFM);
            c->linkId = 1;
            c->serverChannel = 5;
            give(c);
            break;
        }
        case 3:
            // One record moves the clock by up to 25.5 seconds (255 steps); an empty one moves it
            // by one step.
            g_now += (uint32_t)(n ? b[0] : 1) * 100000u;
            sched_poke();
            sched_run_until_idle(100);
            break;
        default: {
            CmDisconnectInd *d = up<CmDisconnectInd>(CM_DISCONNECT_IND);
            d->linkId = 1;
            d->serverChannel = 5;
            give(d);
            connectUpToObex(n ? b[0] & 1 : 0);
            break;
        }
        }
    }
    sched_run_until_idle(100);
    // The tasks are taken down while the instance still exists, whatever state the last record
    // left the client in.
    sched_deinit_tasks(inst);
    sched_free(inst);
    return 0;
}
