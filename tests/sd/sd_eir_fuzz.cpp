// The search manager on arbitrary input: the security controller's device
// list first (a count byte, then that many records: address index and a
// name), then a stream of operations, each taken from the next bytes:
//   0 inquiry result: address index, class (3 bytes), RSSI, EIR length n, n bytes
//   1 name confirm: address index, result, 41 name bytes (no terminator needed)
//   2 name copy: address index, 41 name bytes
//   3 search: flags, inquiry time (x 100 ms), duration (x 1 s), limit
//   4 stop, 5 clock step (x 250 ms), 6 look-up (address index) and device list (block byte)
//   7 bond (address index, trusted) or debond (index 0: every bond)
// An operation byte of 0xF8 or more is an exchange or periodic operation:
//   F8 service query (address index, options), F9 periodic start (cycle and
//   window x 100 ms, flags) or stop, FA record handles of a searched UUID,
//   FB search confirm, FC attribute answer (length n, n bytes), FD close,
//   FE attribute search (length n, n pattern bytes), FF record request or
//   answer and the stops (selector, result, handle byte).
// The EIR is copied into a buffer of exactly its length, so a read past what
// arrived is caught. Every report's device information is walked and its
// name checked to be at most 40 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "apps/pbap_app.h"
#include "core/task_table.h"
#include "platform/android_log.h"
#include "profiles/sd_inst.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    void bytes(void *out, size_t k)
    {
        auto *o = static_cast<uint8_t *>(out);
        for (size_t i = 0; i < k; i++)
            o[i] = byte();
    }
};

uint32_t s_now = 1000;
uint32_t test_clock() { return s_now; }

void check_info(const uint8_t *info, uint32_t length)
{
    if ((info == nullptr) != (length == 0))
        abort();
    char *name = nullptr;
    uint32_t n = sdInfoGetLocalName(info, length, &name);
    if (n > SD_NAME_SIZE - 1 || (name && std::strlen(name) > n))
        abort();
    pfree(name);
}

void check_up(void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case SD_SEARCH_DEVICE_IND: {
        auto *ind = static_cast<SdSearchDeviceInd *>(prim);
        check_info(ind->info, ind->infoLength);
        break;
    }
    case SD_REMOTE_NAME_CFM: {
        auto *cfm = static_cast<SdRemoteNameCfm *>(prim);
        check_info(cfm->info, cfm->infoLength);
        break;
    }
    case SD_SERVICE_QUERY_CFM: {
        auto *cfm = static_cast<SdServiceQueryCfm *>(prim);
        check_info(cfm->info, cfm->infoLength);
        break;
    }
    case SD_ATTRIBUTE_IND: {
        auto *ind = static_cast<SdAttributeInd *>(prim);
        if (!ind->data || !ind->length)
            abort();
        break;
    }
    case SD_READ_DEVICE_LIST_IND: {
        auto *ind = static_cast<SdReadDeviceListInd *>(prim);
        for (uint32_t i = 0; i < ind->count; i++)
            check_info(ind->entries[i].info, ind->entries[i].infoLength);
        break;
    }
    default:
        break;
    }
}

void sink(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p))
        return;
    if (cls == SD_PRIM) {
        check_up(p);
        sdFreePrim(p);
    } else if (cls == CM_PRIM) {
        cmFreeDownPrim(p);
    } else if (cls == SC_PRIM) {
        scFreePrim(p);
    } else {
        pfree(p);
    }
}

void table(uint16_t instance)
{
    sched_register_task(&cmQueue, nullptr, nullptr, sink, instance);
    sched_register_task(&scQueue, nullptr, nullptr, sink, instance);
    sched_register_task(&sdQueue, sdTaskDeinit, sdTaskInit, sdTaskHandler, instance);
    sched_register_task(&pbapAppQueue, nullptr, nullptr, sink, instance);
}

void run() { sched_run_until_idle(20000); }

// Few addresses, so that results meet the running name read and the bonds.
BdAddr addr_of(uint8_t b)
{
    return BdAddr{0x300u + (b % 8u), 0x42, 0x00AA};
}

void to_sd(MsgClass cls, void *prim)
{
    sched_post_message(sdQueue, cls, prim);
    run();
}

void device_list(Reader &r)
{
    uint8_t count = r.byte() % 24;
    auto *cfm = primNew<ScReadDeviceListCfm>(SC_READ_DEVICE_LIST_CFM);
    cfm->total = cfm->count = count;
    if (count) {
        cfm->records = static_cast<ScDeviceRecord *>(sched_zalloc(sizeof(ScDeviceRecord) * count));
        for (uint8_t i = 0; i < count; i++) {
            cfm->records[i].addr = addr_of(r.byte());
            r.bytes(cfm->records[i].name, sizeof cfm->records[i].name);   // maybe unterminated
            cfm->records[i].trusted = r.byte() & 1;
        }
    }
    to_sd(SC_PRIM, cfm);
}

void inquiry_result(Reader &r)
{
    auto *ind = primNew<CmInquiryResultInd>(CM_INQUIRY_RESULT_IND);
    ind->addr = addr_of(r.byte());
    ind->classOfDevice = r.byte() | (uint32_t)r.byte() << 8 | (uint32_t)r.byte() << 16;
    ind->rssi = r.byte();
    uint8_t n = r.byte();
    if (n > r.n)
        n = static_cast<uint8_t>(r.n);
    if (n) {
        ind->eirLength = n;
        ind->eir = static_cast<uint8_t *>(sched_alloc(n));
        r.bytes(ind->eir, n);
    }
    to_sd(CM_PRIM, ind);
}

void search(Reader &r)
{
    uint32_t flags = r.byte();
    uint32_t inquiryMs = (r.byte() % 8) * 100u;
    uint32_t durationMs = (r.byte() % 8) * 1000u;
    uint8_t limit = r.byte() % 5;
    to_sd(SD_PRIM, sdBuildSearchSettingsReq(pbapAppQueue, 0, 0, limit));
    to_sd(SD_PRIM, sdBuildSearchReq(pbapAppQueue, flags & ~SD_FLAG_USE_DEFAULTS, inquiryMs, durationMs, 128, 0, 0,
                                   (flags & 1) ? 0x9E8B33u : 0x9E8B00u, 0, 0));
}

void bonds(Reader &r)
{
    uint8_t b = r.byte();
    if (b & 0x80) {
        auto *cfm = primNew<ScDebondCfm>(SC_DEBOND_CFM);
        if (b & 0x07)
            cfm->addr = addr_of(b);
        to_sd(SC_PRIM, cfm);
        return;
    }
    auto *ind = primNew<ScBondInd>(SC_BOND_IND);
    ind->addr = addr_of(b);
    ind->flag = (b >> 3) & 1;
    to_sd(SC_PRIM, ind);
}

// Bytes of exactly the length given, so a read past them is caught.
uint8_t *exact(Reader &r, uint16_t *length)
{
    uint8_t n = r.byte();
    if (n > r.n)
        n = static_cast<uint8_t>(r.n);
    *length = n;
    if (!n)
        return nullptr;
    auto *b = static_cast<uint8_t *>(sched_alloc(n));
    r.bytes(b, n);
    return b;
}

void exchange(Reader &r, uint8_t op)
{
    static const uint32_t kUuids[] = {0x1200, 0x111F, 0x110A, 0x1101};
    switch (op & 7) {
    case 0:
        to_sd(SD_PRIM, sdBuildServiceQueryReq(pbapAppQueue, addr_of(r.byte()), r.byte() & 1));
        break;
    case 1: {
        uint8_t b = r.byte();
        if (b & 0x80)
            to_sd(SD_PRIM, sdBuildQueueReq(SD_PERIODIC_SEARCH_STOP_REQ, pbapAppQueue));
        else
            to_sd(SD_PRIM, sdBuildPeriodicSearchReq(pbapAppQueue, (b % 16) * 100u, (r.byte() % 16) * 100u,
                                                    r.byte() & 3, 128, 0, 0));
        break;
    }
    case 2: {
        auto *m = primNew<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
        m->uuid = kUuids[r.byte() % 4];
        m->count = static_cast<uint16_t>(1 + r.byte() % 4);
        m->handles = static_cast<uint32_t *>(sched_alloc(4u * m->count));
        for (uint16_t i = 0; i < m->count; i++)
            m->handles[i] = 0x10000u + r.byte();
        to_sd(CM_PRIM, m);
        break;
    }
    case 3:
        to_sd(CM_PRIM, primNew<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM));
        break;
    case 4: {
        auto *m = primNew<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        m->data = exact(r, &m->length);
        to_sd(CM_PRIM, m);
        break;
    }
    case 5:
        to_sd(CM_PRIM, primNew<CmSdcCloseInd>(CM_SDC_CLOSE_IND));
        break;
    case 6: {
        uint16_t n = 0;
        uint8_t *pattern = exact(r, &n);
        auto *req = sdBuildAttributeSearchReq(pbapAppQueue, addr_of(r.byte()), nullptr, 0);
        req->pattern = pattern;
        req->length = n;
        to_sd(SD_PRIM, req);
        break;
    }
    default: {
        uint8_t sel = r.byte();
        uint8_t result = r.byte() & 1;
        uint32_t handle = 0x10000u + (r.byte() % 8);
        static const uint8_t kRecord[] = {0x35, 0x03, 0x09, 0x00, 0x01};
        switch (sel % 6) {
        case 0:
            to_sd(SD_PRIM, sdBuildAddServiceRecordReq(pbapAppQueue, kRecord, result ? 0 : sizeof kRecord));
            break;
        case 1:
            to_sd(SD_PRIM, sdBuildRemoveServiceRecordReq(pbapAppQueue, handle));
            break;
        case 2:
        case 3: {
            auto *m = primNew<CmSdsRegisterCfm>(sel % 6 == 2 ? CM_SDS_REGISTER_CFM : CM_SDS_UNREGISTER_CFM);
            m->result = result;
            m->handle = handle;
            to_sd(CM_PRIM, m);
            break;
        }
        case 4:
            to_sd(SD_PRIM, sdBuildQueueReq(SD_SERVICE_QUERY_STOP_REQ, pbapAppQueue));
            break;
        default:
            to_sd(SD_PRIM, sdBuildQueueReq(SD_ATTRIBUTE_SEARCH_STOP_REQ, pbapAppQueue));
            break;
        }
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
        return true;
    }();
    (void)once;
    Reader r{data, size};
    s_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    SchedInstance *inst = init_sched(0);
    if (!inst)
        abort();
    run();
    device_list(r);
    while (r.n) {
        uint8_t op = r.byte();
        if (op >= 0xF8) {
            exchange(r, op);
            continue;
        }
        switch (op % 8) {
        case 0:
            inquiry_result(r);
            break;
        case 1: {
            auto *cfm = primNew<CmReadRemoteNameCfm>(CM_READ_REMOTE_NAME_CFM);
            cfm->addr = addr_of(r.byte());
            cfm->result = r.byte() % 4;
            r.bytes(cfm->name, sizeof cfm->name);
            to_sd(CM_PRIM, cfm);
            break;
        }
        case 2: {
            auto *ind = primNew<CmRemoteNameCopyInd>(CM_REMOTE_NAME_COPY_IND);
            ind->addr = addr_of(r.byte());
            r.bytes(ind->name, sizeof ind->name);
            to_sd(CM_PRIM, ind);
            break;
        }
        case 3:
            search(r);
            break;
        case 4:
            to_sd(SD_PRIM, sdBuildStopSearchReq(pbapAppQueue));
            break;
        case 5:
            s_now += (1u + r.byte()) * 250000u;
            run();
            break;
        case 6:
            to_sd(SD_PRIM, sdBuildRemoteNameReq(pbapAppQueue, addr_of(r.byte())));
            to_sd(SD_PRIM, sdBuildReadDeviceListReq(pbapAppQueue, r.byte(), r.byte() & 3));
            break;
        default:
            bonds(r);
            break;
        }
    }
    sched_deinit_tasks(inst);
    sched_free(inst);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    return 0;
}
