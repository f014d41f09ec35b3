// Name look-ups answered from the found-device ring and the bonded list
// (never over the air), and the device list in blocks.
#include "core/task_table.h"
#include "profiles/common_lib.h"
#include "profiles/sd_inst.h"

namespace {

// Answers name look-ups and device-list requests from records already held. A look-up tries the
// ring before the bonded list and posts one confirm whether or not the device is known. A list
// request runs the bonded records and then the ring records through one writer, which posts full
// blocks as indications and leaves the last block for the confirm.
uint32_t statusOf(const SdDeviceRecord &rec, bool bonded)
{
    return (rec.trusted ? SD_STATUS_TRUSTED : 0) | (bonded ? SD_STATUS_BONDED : 0);
}

struct ListWriter {
    QueueId to;
    uint32_t perBlock;
    uint32_t total = 0;
    uint32_t used = 0;
    SdDeviceListEntry *block = nullptr;

    void add(const SdDeviceRecord &rec, bool bonded)
    {
        // A full block is posted when the next record arrives, not when it fills, so the last
        // block stays back for finish(). With perBlock 2 and five records, two indications carry
        // two entries each and the confirm carries one, with total 5.
        if (block && used == perBlock) {
            auto *ind = primNew<SdReadDeviceListInd>(SD_READ_DEVICE_LIST_IND);
            ind->count = used;
            ind->entries = block;
            sched_post_message(to, SD_PRIM, ind);
            block = nullptr;
        }
        if (!block) {
            block = static_cast<SdDeviceListEntry *>(sched_zalloc(sizeof(SdDeviceListEntry) * perBlock));
            used = 0;
        }
        SdDeviceListEntry &e = block[used++];
        e.addr = rec.addr;
        e.cod = rec.cod;
        e.info = sdInfoBuild(&rec, &e.infoLength);
        e.status = statusOf(rec, bonded);
        total++;
    }

    void finish()
    {
        auto *cfm = primNew<SdReadDeviceListCfm>(SD_READ_DEVICE_LIST_CFM);
        cfm->total = total;
        // With no records the block is still null, and the confirm goes out with count 0 and null
        // entries.
        cfm->count = block ? used : 0;
        cfm->entries = block;
        sched_post_message(to, SD_PRIM, cfm);
    }
};

} // namespace

void sdNameLookup(SdInst *sd, const SdRemoteNameReq *req)
{
    auto *cfm = primNew<SdRemoteNameCfm>(SD_REMOTE_NAME_CFM);
    cfm->addr = req->addr;
    const SdSlot *s = sdRingFind(sd, &req->addr);
    bool bonded = false;
    if (!s) {
        s = sdBondFind(sd, &req->addr);
        bonded = s != nullptr;
    }
    if (!s) {
        cfm->result = SD_RESULT_UNKNOWN_DEVICE;
    } else {
        cfm->result = SD_RESULT_SUCCESS;
        cfm->cod = s->rec.cod;
        cfm->info = sdInfoBuild(&s->rec, &cfm->infoLength);
        cfm->status = statusOf(s->rec, bonded);
    }
    sched_post_message(req->queue, SD_PRIM, cfm);
}

void sdDeviceList(SdInst *sd, const SdReadDeviceListReq *req)
{
    // A size of 100 gives 4 entries per block. Anything below 24 divides to 0 and is raised to 1,
    // because add() writes at least one record into a block.
    uint32_t per = req->maxBlockSize / SD_DEVICE_LIST_ENTRY_UNIT;
    ListWriter w{req->queue, per ? per : 1};
    if (!(req->flags & SD_LIST_SKIP_BONDED))
        for (uint32_t i = 0; const SdSlot *s = sdBondAt(sd, i); i++)
            w.add(s->rec, true);
    if (!(req->flags & SD_LIST_SKIP_FOUND))
        for (uint32_t i = 0; i < sd->ringCap; i++)
            if (!bdAddrIsEmpty(&sd->ring[i].rec.addr))
                w.add(sd->ring[i].rec, false);
    w.finish();
}
