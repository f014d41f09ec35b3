// The extended inquiry response written: application requests with their
// checks, the local-name change feeding it, the service side's rewrites,
// and the answers by status.
#include <cstring>
#include <string>

#include "cm_dm_rig.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_eir.h"
#include "stack/dm/dm_prim.h"

namespace cmtest {
namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::pair<PrimType, uint8_t>> Results;
constexpr uint16_t OP_WRITE_EIR = 0x7018;
constexpr uint16_t OP_CHANGE_NAME = 0x0C13;

// Drives the EIR handlers directly and plays the device manager itself: a test sends a request,
// looks at the write it caused and then passes a status to the matching confirmation handler.
class EirWrite : public CmDmRig {
protected:
    void with_record(const char *name)
    {
        // The response is only built when this record exists. A null name gives a record without a
        // name, so the response has no name structure either.
        d_.eir = cmEirRecordNew();
        if (name) {
            d_.eir->name = static_cast<char *>(sched_alloc(strlen(name) + 1));
            strcpy(d_.eir->name, name);
        }
    }
    void write_eir(QueueId q, uint16_t options, const Bytes &data)
    {
        CmWriteEirReq *r = cmBuildWriteEirReq(q, options, (uint8_t)data.size(), data.empty() ? nullptr : data.data());
        cmWriteEirReqHandler(&d_, r);
        // The handler does not take over the request, so it is freed here.
        cmFreeDownPrim(r);
    }
    // The response of the one write sent (its 240 bytes cut after the last structure) and its FEC.
    Bytes sent_eir(uint8_t *fec = nullptr)
    {
        auto v = dm();
        EXPECT_EQ(v.size(), 1u);
        if (v.size() != 1 || v[0].type() != OP_WRITE_EIR)
            return {};
        auto *p = v[0].as<DmWriteEirReq>();
        if (fec)
            *fec = p->fecRequired;
        Bytes all;
        for (uint8_t *b : p->data) {
            // The response is spread over separate blocks of 32 bytes; absent ones are skipped.
            if (b)
                all.insert(all.end(), b, b + 32);
        }
        size_t at = 0;
        // Walks the structures up to the first zero length: for 04 09 H u x 00 the offset goes
        // from 0 to 5 and stops there, so 5 bytes are kept.
        while (at < all.size() && at < 240 && all[at] != 0)
            at += 1 + all[at];
        all.resize(at);
        return all;
    }
    std::string sent_name()
    {
        auto v = dm();
        EXPECT_EQ(v.size(), 1u);
        if (v.size() != 1 || v[0].type() != OP_CHANGE_NAME)
            return "";
        auto *p = v[0].as<DmChangeLocalNameReq>();
        std::string s;
        for (uint8_t *b : p->name) {
            // Each block is read up to its first zero or its end, so a name longer than 32
            // characters is joined from two blocks.
            for (int i = 0; b && i < 32 && b[i]; i++)
                s.push_back((char)b[i]);
        }
        return s;
    }
};

TEST_F(EirWrite, RefusedWithoutARecordOrWithBadOptions)
{
    write_eir(app_, 1, {1, 2});
    // Without a record the request fails with 35, and the lock is released at once because no
    // write will be answered.
    EXPECT_EQ(results(app_), (Results{{CM_WRITE_EIR_CFM, 35}}));
    EXPECT_EQ(dm_releases(), 1);
    with_record("Car");
    // Stores one byte of manufacturer data with an accepted write, so that the refused ones below
    // have something they could wrongly overwrite.
    write_eir(app_, 1, {9});
    cmWriteEirCfmHandler(&d_, core_, 0);
    results(app_);
    dm();
    const struct {
        uint16_t options;
        size_t length;
    } bad[] = {{3, 4}, {1, 239}, {2, 239}};
    for (const auto &b : bad) {
        write_eir(app_, b.options, Bytes(b.length, 0x55));
        EXPECT_EQ(results(app_), (Results{{CM_WRITE_EIR_CFM, 62}}));
        EXPECT_TRUE(dm().empty());
    }
    // The stored data stays.
    EXPECT_EQ(d_.eir->mfrLength, 1);
    EXPECT_EQ(d_.eir->mfrData[0], 9);
    // One release for the accepted write and one for each of the three refusals.
    EXPECT_EQ(dm_releases(), 4);
}

// Option 1 puts the manufacturer data after the name, option 2 before it, and option 0 leaves it
// out although the request carries some.
TEST_F(EirWrite, ManufacturerDataAroundTheNameAndTheAnswerByStatus)
{
    with_record("Hux");
    const struct {
        uint16_t options;
        Bytes eir;
        uint8_t status, result;
    } cases[] = {
        {1, {0x04, 0x09, 'H', 'u', 'x', 0x03, 0xFF, 0x5D, 0x00}, 0, 0},
        {2, {0x03, 0xFF, 0x5D, 0x00, 0x04, 0x09, 'H', 'u', 'x'}, 17, 35},
        {0, {0x04, 0x09, 'H', 'u', 'x'}, 54, 62},
        {0, {0x04, 0x09, 'H', 'u', 'x'}, 18, 62},
        {1, {0x04, 0x09, 'H', 'u', 'x', 0x03, 0xFF, 0x5D, 0x00}, 0x0C, 31},
    };
    for (const auto &c : cases) {
        write_eir(app_, c.options, {0x5D, 0x00});
        // Starts at a value the write does not use, so a flag that was never read shows up.
        uint8_t fec = 9;
        EXPECT_EQ(sent_eir(&fec), c.eir);
        EXPECT_EQ(fec, 1);
        EXPECT_EQ(cmWriteEirCfmHandler(&d_, core_, c.status), 0);
        EXPECT_EQ(results(app_), (Results{{CM_WRITE_EIR_CFM, c.result}}));
        EXPECT_EQ(dm_releases(), 1);
    }
}

// The new name is kept as pending until the device manager confirms it. Only then does it replace
// the stored name and go into the response.
TEST_F(EirWrite, NameChangeFeedsTheResponse)
{
    with_record("Old");
    // Five characters over the limit: the name is cut to 40, and the length byte in the response
    // becomes 41 with the type byte.
    std::string longName(45, 'N');
    CmChangeLocalNameReq *r = cmBuildChangeLocalNameReq(app_, longName.c_str());
    cmChangeLocalNameReqHandler(&d_, r);
    pfree(r);
    EXPECT_EQ(sent_name(), std::string(40, 'N'));
    cmChangeLocalNameCfmHandler(&d_, 0);
    EXPECT_EQ(results(app_), (Results{{CM_CHANGE_LOCAL_NAME_CFM, 0}}));
    Bytes want = {41, 0x09};
    want.insert(want.end(), 40, 'N');
    EXPECT_EQ(sent_eir(), want);
    // No release yet, since the response write that follows still runs under the same lock.
    EXPECT_EQ(dm_releases(), 0);
    // The connection manager's own write: no answer, the lock released.
    cmWriteEirCfmHandler(&d_, core_, 0);
    EXPECT_TRUE(up(app_).empty());
    EXPECT_EQ(dm_releases(), 1);

    const struct {
        uint8_t status, result;
    } failures[] = {{3, 30}, {7, 33}, {12, 20}, {33, 20}, {36, 20}, {1, 31}};
    // After a failure the old name stays, the pending one is dropped and no response is written,
    // so the lock comes back right away. Status 12 gives 20 here, but 31 when it answers a
    // response write.
    for (const auto &f : failures) {
        r = cmBuildChangeLocalNameReq(app_, "Never");
        cmChangeLocalNameReqHandler(&d_, r);
        pfree(r);
        EXPECT_EQ(sent_name(), "Never");
        cmChangeLocalNameCfmHandler(&d_, f.status);
        EXPECT_EQ(results(app_), (Results{{CM_CHANGE_LOCAL_NAME_CFM, f.result}}));
        EXPECT_TRUE(dm().empty());
        EXPECT_EQ(dm_releases(), 1);
        EXPECT_EQ(std::string(d_.eir->name), std::string(40, 'N'));
        EXPECT_EQ(d_.eir->pendingName, nullptr);
    }
}

TEST_F(EirWrite, WithoutARecordTheNameChangeLeavesTheResponseAlone)
{
    CmChangeLocalNameReq *r = cmBuildChangeLocalNameReq(app_, "Plain");
    cmChangeLocalNameReqHandler(&d_, r);
    pfree(r);
    EXPECT_EQ(sent_name(), "Plain");
    cmChangeLocalNameCfmHandler(&d_, 0);
    EXPECT_EQ(results(app_), (Results{{CM_CHANGE_LOCAL_NAME_CFM, 0}}));
    EXPECT_TRUE(dm().empty());
    EXPECT_EQ(dm_releases(), 1);
}

// A rewrite is posted to cmQueue only when a change alters the list of services. It is posted and
// not run directly, so that it can wait for the lock like any other request.
TEST_F(EirWrite, ServiceChangesPostTheRewrite)
{
    with_record(nullptr);
    const Bytes record = {0x35, 0x08, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x1E};
    cmEirNoteServiceUuids(&d_, record.data(), (uint16_t)record.size());
    cmEirAddService(&d_, 0x10001);
    // The same service class is noted for a second service, so adding that one brings nothing new
    // to the response.
    cmEirNoteServiceUuids(&d_, record.data(), (uint16_t)record.size());
    cmEirAddService(&d_, 0x10002);      // nothing new: no rewrite
    cmEirRemoveService(&d_, 0x10003);   // not listed: no rewrite
    cmEirRemoveService(&d_, 0x10001);
    auto posted = up(cmQueue);
    // One rewrite for adding the first service and one for removing it.
    ASSERT_EQ(posted.size(), 2u);
    for (const Rec &p : posted) {
        auto *w = p.as<CmWriteEirReq>();
        EXPECT_EQ(w->type, CM_WRITE_EIR_REQ);
        EXPECT_EQ(w->queueId, cmQueue);
        EXPECT_EQ(w->options, 0);
        EXPECT_EQ(w->data, nullptr);
    }
    // The rewrite keeps the stored options and data.
    d_.eir->options = 1;
    d_.eir->mfrLength = 1;
    d_.eir->mfrData = static_cast<uint8_t *>(sched_alloc(1));
    d_.eir->mfrData[0] = 0x77;
    cmWriteEirReqHandler(&d_, posted[0].as<CmWriteEirReq>());
    // The service class is still listed because the second service has it too. Its bytes 0x11 0x1E
    // appear in reverse, as the response is little-endian, and the manufacturer data follows as
    // option 1 asks.
    EXPECT_EQ(sent_eir(), (Bytes{0x03, 0x03, 0x1E, 0x11, 0x02, 0xFF, 0x77}));
    // During start-up the handler returns 1 and keeps the lock, so the caller learns that the
    // write is done without a release being posted.
    core_.startingUp = 1;
    EXPECT_EQ(cmWriteEirCfmHandler(&d_, core_, 0), 1);
    EXPECT_EQ(dm_releases(), 0);
}

} // namespace
} // namespace cmtest
