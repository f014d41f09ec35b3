// Exchanges with one device or the record store: service queries with their
// name read, attribute searches, record registration and removal with their
// retries, the busy answers and the stops.
#include "sd_rig.h"

#include <cstring>

namespace sdtest {
namespace {

typedef std::vector<uint8_t> Bytes;

// Plays both neighbours of the search manager: requests come from app() or other(), and the
// helpers below post the connection manager's answers. take() hands over what the manager has sent
// since the last call, so a bare take() discards messages that a later count must not include. A
// full exchange is handles, searchCfm, one attribute per handle, closeInd, in that order.
class SdExchangeTest : public SdTest {
protected:
    void SetUp() override
    {
        SdTest::SetUp();
        // One trusted bond with a stored name and class. The tests on 0xB0 compare against these
        // values; the 0xC0 devices have no bond.
        loadBonds({bond(0xB0, "Bonded phone", 0x5A020C, 1)});
        take();
    }
    std::vector<Msg> cmOf(const std::vector<Msg> &v, PrimType type) { return of(v, CM_PRIM, type); }
    std::vector<Msg> sdOf(const std::vector<Msg> &v, PrimType type) { return of(v, SD_PRIM, type); }

    // The count field has 8 bits, so one call can carry at most 255 UUIDs; longer lists need
    // several calls, and the manager adds them up.
    void uuidsFromCm(std::vector<uint32_t> uuids)
    {
        auto *ind = primNew<CmServiceUuidsInd>(CM_SERVICE_UUIDS_IND);
        ind->count = static_cast<uint8_t>(uuids.size());
        ind->uuids = static_cast<uint32_t *>(sched_alloc(4 * uuids.size()));
        std::memcpy(ind->uuids, uuids.data(), 4 * uuids.size());
        toSd(CM_PRIM, ind);
    }
    // Reports the record handles found for one searched UUID. The array is a separate scheduler
    // allocation that goes along with the message.
    void handles(uint32_t uuid, std::vector<uint32_t> hs)
    {
        auto *m = primNew<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
        m->uuid = uuid;
        m->count = static_cast<uint16_t>(hs.size());
        m->handles = static_cast<uint32_t *>(sched_alloc(4 * hs.size()));
        std::memcpy(m->handles, hs.data(), 4 * hs.size());
        toSd(CM_PRIM, m);
    }
    // The answer for one record. It names no handle: the manager pairs answers with the handles in
    // the order both arrive.
    void attribute(const Bytes &b)
    {
        auto *m = primNew<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        m->data = static_cast<uint8_t *>(sched_alloc(b.size()));
        std::memcpy(m->data, b.data(), b.size());
        m->length = static_cast<uint16_t>(b.size());
        toSd(CM_PRIM, m);
    }
    // Ends the handle phase. A closeInd that arrives without it counts as a search cut short.
    void searchCfm() { toSd(CM_PRIM, primNew<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM)); }
    void closeInd() { toSd(CM_PRIM, primNew<CmSdcCloseInd>(CM_SDC_CLOSE_IND)); }
    // Registration and removal share one confirm layout, so the type alone tells them apart. A
    // result of 0 is success; the tests use 1 for a failure that is worth another try.
    void sdsCfm(PrimType type, uint16_t result, uint32_t handle = 0)
    {
        auto *m = primNew<CmSdsRegisterCfm>(type);
        m->result = result;
        m->handle = handle;
        toSd(CM_PRIM, m);
    }
    // One record of the device: its service classes answered as the
    // connection manager gives them (attribute id, then the value).
    void serviceRecord(uint32_t uuid, const Bytes &classes)
    {
        handles(uuid, {0x10001});
        searchCfm();
        // The last byte is the length of the class list, so the list must stay below 256 bytes.
        // Three bytes of classes give 09 00 01 35 03 and then the classes.
        Bytes answer{0x09, 0x00, 0x01, 0x35, static_cast<uint8_t>(classes.size())};
        answer.insert(answer.end(), classes.begin(), classes.end());
        attribute(answer);
        closeInd();
    }
    std::vector<uint32_t> searchedUuids(const std::vector<Msg> &m)
    {
        std::vector<Msg> req = cmOf(m, CM_SDC_SEARCH_REQ);
        // An ASSERT cannot be used in a function that returns a value, so a missing request is
        // recorded here and the empty return keeps req[0] from being read.
        EXPECT_EQ(req.size(), 1u);
        if (req.empty())
            return {};
        const auto *r = req[0].as<CmSdcSearchReq>();
        const auto *u = static_cast<const uint32_t *>(r->uuids);
        return std::vector<uint32_t>(u, u + r->count);
    }
    // An entry of the common search's form: a 32-bit UUID wanting one attribute.
    static Bytes patternEntry(uint32_t uuid, uint16_t attribute)
    {
        // The first call stores the entry's position in at, and the second uses it to attach the
        // attribute to that entry. The bytes are copied out before the list is freed, so the
        // result does not depend on the list.
        CmnSdrList l = nullptr;
        uint16_t at = 0;
        l = cmnSdrAddUuid32Entry(l, uuid, &at);
        cmnSdrAddAttribute(l, at, attribute, nullptr, 0);
        Bytes b(l->data, l->data + l->length);
        cmnSdrListFree(&l, pfree);
        return b;
    }
};

// Follows a whole query: UUID list, record search, name read with one retry, then the confirm and
// the update of the stored bond.
TEST_F(SdExchangeTest, ServiceQueryCollectsClassesRetriesTheNameAndWritesTheBondBack)
{
    uuidsFromCm({0x111F, 0x1200, 0x111F});   // duplicates are not searched twice
    toSd(SD_PRIM, sdBuildServiceQueryReq(app(), dev(0xB0), 0));
    std::vector<Msg> m = take();
    // 0x1200 was given second but is searched first, since every query starts with it whether or
    // not the connection manager named it. The repeated 0x111F appears once.
    EXPECT_EQ(searchedUuids(m), (std::vector<uint32_t>{0x1200, 0x111F}));
    EXPECT_TRUE(is(cmOf(m, CM_SDC_SEARCH_REQ)[0].as<CmSdcSearchReq>()->addr, 0xB0));

    // 0x1800 lies outside the four ranges; 0x1203 is mask 2, bit 3.
    serviceRecord(0x111F, {0x19, 0x11, 0x1F, 0x19, 0x18, 0x00, 0x1A, 0x00, 0x00, 0x12, 0x03});
    // The name read begins only when the record search has closed, and the confirm is held back
    // until the read has ended, so that it can carry the name.
    m = take();
    ASSERT_EQ(cmOf(m, CM_READ_REMOTE_NAME_REQ).size(), 1u);
    EXPECT_TRUE(sdOf(m, SD_SERVICE_QUERY_CFM).empty());

    nameRead(0xB0, 1, "");
    EXPECT_EQ(cmOf(take(), CM_READ_REMOTE_NAME_REQ).size(), 1u) << "a result 1 is tried once more";
    nameRead(0xB0, 0, "Renamed phone");
    m = take();
    std::vector<Msg> cfm = sdOf(m, SD_SERVICE_QUERY_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    const auto *c = cfm[0].as<SdServiceQueryCfm>();
    EXPECT_EQ(cfm[0].queue, app());
    EXPECT_EQ(c->result, SD_RESULT_SUCCESS);
    EXPECT_TRUE(is(c->addr, 0xB0));
    EXPECT_EQ(c->cod, 0x5A020Cu);
    // The name read differs from the stored "Bonded phone", which adds the changed flag to the two
    // bond flags and causes the device update checked below.
    EXPECT_EQ(c->status, SD_STATUS_TRUSTED | SD_STATUS_BONDED | SD_STATUS_NAME_CHANGED);
    EXPECT_EQ(nameOf(c->info, c->infoLength), "Renamed phone");
    // The answer held 0x111F, 0x1800 and, in four-byte form, 0x1203. The report drops 0x1800,
    // shortens 0x1203 to 16 bits and does not keep the order of arrival.
    EXPECT_EQ(uuidsOf(c->info, c->infoLength), (std::vector<uint16_t>{0x1203, 0x111F}));
    std::vector<Msg> update = of(m, SC_PRIM, SC_UPDATE_DEVICE_REQ);
    ASSERT_EQ(update.size(), 1u);
    EXPECT_STREQ(update[0].as<ScUpdateDeviceReq>()->name, "Renamed phone");

    // The record keeps what the query found.
    SdRemoteNameCfm known = lookup(0xB0);
    EXPECT_EQ(uuidsOf(known.info, known.infoLength), (std::vector<uint16_t>{0x1203, 0x111F}));
}

// How the device ends the search: with one record, with a confirm but no handles, or with a close
// that no confirm came before.
enum class Answer { OneRecord, NoRecord, LinkLost };

TEST_F(SdExchangeTest, UnansweredQueryNameReadIsCancelledAfterTheGuard)
{
    toSd(SD_PRIM, sdBuildServiceQueryReq(app(), dev(0xB0), 0));
    take();
    serviceRecord(0x1200, {0x19, 0x12, 0x00});
    ASSERT_EQ(cmOf(take(), CM_READ_REMOTE_NAME_REQ).size(), 1u);
    // The guard is 5000 ms: nothing happens at 4999, and the next millisecond sends the cancel.
    advance_ms(4999);
    EXPECT_TRUE(cmOf(take(), CM_CANCEL_READ_REMOTE_NAME_REQ).empty());
    advance_ms(1);
    ASSERT_EQ(cmOf(take(), CM_CANCEL_READ_REMOTE_NAME_REQ).size(), 1u);
    // The query waits for the cancelled read to report back. Its failure does not become the
    // query's result, because the services were already collected.
    nameRead(0xB0, 63, "");
    std::vector<Msg> cfm = sdOf(take(), SD_SERVICE_QUERY_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    const auto *c = cfm[0].as<SdServiceQueryCfm>();
    EXPECT_EQ(c->result, SD_RESULT_SUCCESS);
    EXPECT_EQ(nameOf(c->info, c->infoLength), "Bonded phone") << "the stored name stays";
    EXPECT_EQ(c->status & SD_STATUS_NAME_CHANGED, 0u);
}

TEST_F(SdExchangeTest, SearchedUuidListStopsAtWhatTheCommonSearchTakes)
{
    // Two batches of 200, because one message cannot count to 400. Together with the leading
    // 0x1200 that makes 401 candidates for 255 places.
    for (uint32_t base : {0x10000u, 0x20000u}) {
        std::vector<uint32_t> uuids;
        for (uint32_t i = 0; i < 200; i++)
            uuids.push_back(base + i);
        uuidsFromCm(uuids);
    }
    toSd(SD_PRIM, sdBuildServiceQueryReq(app(), dev(0xC1), SD_QUERY_NO_NAME));
    std::vector<uint32_t> searched = searchedUuids(take());
    ASSERT_EQ(searched.size(), 255u);
    EXPECT_EQ(searched[0], 0x1200u);
    // Index 0 is 0x1200, indexes 1 to 200 are the first batch, and the second starts at 201, so
    // index 254 holds its element 254 - 201 = 53.
    EXPECT_EQ(searched[254], 0x20000u + 53);
}

struct QueryEndCase {
    const char *what;
    uint32_t options;
    Answer answer;
    uint8_t result;
    // False even in the third row, whose options do ask for a name: a search that closes early
    // ends the query without a name read.
    bool nameRead;
};

TEST_F(SdExchangeTest, ServiceQueryEnds)
{
    const QueryEndCase cases[] = {
        {"without a name read", SD_QUERY_NO_NAME, Answer::OneRecord, SD_RESULT_SUCCESS, false},
        {"no record: nothing found is no failure", SD_QUERY_NO_NAME, Answer::NoRecord, SD_RESULT_SUCCESS, false},
        {"search closed early", 0, Answer::LinkLost, CMN_SDC_INCOMPLETE, false},
    };
    // Every case gets a fresh device, 0xC1 to 0xC3. The manager keeps the services a query found,
    // so a reused address could bring the first case's 0x110A into the next.
    uint32_t lap = 0xC0;
    for (const QueryEndCase &k : cases) {
        SCOPED_TRACE(k.what);
        toSd(SD_PRIM, sdBuildServiceQueryReq(app(), dev(++lap), k.options));
        take();
        if (k.answer == Answer::OneRecord) {
            serviceRecord(0x1200, {0x19, 0x11, 0x0A});
        } else if (k.answer == Answer::NoRecord) {
            searchCfm();
            closeInd();
        } else {
            // No searchCfm first; this is the only difference from the case without a record, and
            // it turns success into CMN_SDC_INCOMPLETE.
            closeInd();
        }
        std::vector<Msg> m = take();
        EXPECT_EQ(cmOf(m, CM_READ_REMOTE_NAME_REQ).size(), k.nameRead ? 1u : 0u);
        std::vector<Msg> cfm = sdOf(m, SD_SERVICE_QUERY_CFM);
        ASSERT_EQ(cfm.size(), 1u);
        const auto *c = cfm[0].as<SdServiceQueryCfm>();
        EXPECT_EQ(c->result, k.result);
        EXPECT_EQ(c->status, 0u);
        EXPECT_EQ(uuidsOf(c->info, c->infoLength),
                  k.answer == Answer::OneRecord ? std::vector<uint16_t>{0x110A} : std::vector<uint16_t>{});
    }
}

// While a query runs, each requester may have one more waiting. A further one from the same
// requester is answered busy at once, and a stop works on the waiting query before the running
// one.
TEST_F(SdExchangeTest, BusyRequestsAreSavedOnceThenAnsweredWithTwentyAndStopsDropOrCancel)
{
    toSd(SD_PRIM, sdBuildServiceQueryReq(app(), dev(0xB0), 0));
    take();
    toSd(SD_PRIM, sdBuildServiceQueryReq(app(), dev(0xC1), 0));   // saved
    // The waiting place of app() is taken by 0xC1, so this one is refused and the confirm names
    // 0xC2.
    toSd(SD_PRIM, sdBuildServiceQueryReq(app(), dev(0xC2), 0));
    toSd(SD_PRIM, sdBuildServiceQueryReq(other(), dev(0xC3), 0));   // saved: another requester
    std::vector<Msg> m = take();
    std::vector<Msg> busy = sdOf(m, SD_SERVICE_QUERY_CFM);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].as<SdServiceQueryCfm>()->result, SD_RESULT_BUSY);
    EXPECT_TRUE(is(busy[0].as<SdServiceQueryCfm>()->addr, 0xC2));

    // The first stop drops the saved query, the second cancels the running one.
    toSd(SD_PRIM, sdBuildQueueReq(SD_SERVICE_QUERY_STOP_REQ, app()));
    m = take();
    EXPECT_EQ(sdOf(m, SD_SERVICE_QUERY_STOP_CFM).size(), 1u);
    EXPECT_TRUE(cmOf(m, CM_SDC_CANCEL_SEARCH_REQ).empty());
    toSd(SD_PRIM, sdBuildQueueReq(SD_SERVICE_QUERY_STOP_REQ, app()));
    m = take();
    EXPECT_EQ(cmOf(m, CM_SDC_CANCEL_SEARCH_REQ).size(), 1u);
    EXPECT_TRUE(sdOf(m, SD_SERVICE_QUERY_STOP_CFM).empty()) << "answered when the search has ended";
    // The cancel alone does not free the manager: the search still has to report its end, and only
    // then is the stop confirmed.
    searchCfm();
    closeInd();
    m = take();
    EXPECT_EQ(sdOf(m, SD_SERVICE_QUERY_STOP_CFM).size(), 1u);
    // The stop confirm stands in for the query confirm, so the requester is not told twice.
    EXPECT_TRUE(sdOf(m, SD_SERVICE_QUERY_CFM).empty());
    // Back in idle the other requester's saved query runs.
    EXPECT_EQ(searchedUuids(m), (std::vector<uint32_t>{0x1200}));
    EXPECT_TRUE(is(cmOf(m, CM_SDC_SEARCH_REQ)[0].as<CmSdcSearchReq>()->addr, 0xC3));
}

// Two records match one pattern entry, and each is passed on as its own indication before the
// single closing confirm.
TEST_F(SdExchangeTest, AttributeSearchHandsEachRecordToTheRequester)
{
    Bytes pattern = patternEntry(0x1101, 0x0004);
    toSd(SD_PRIM, sdBuildAttributeSearchReq(app(), dev(0xC1), pattern.data(), static_cast<uint16_t>(pattern.size())));
    std::vector<Msg> m = take();
    EXPECT_EQ(searchedUuids(m), (std::vector<uint32_t>{0x1101}));
    handles(0x1101, {0x10001, 0x10002});
    searchCfm();
    const Bytes a{0x09, 0x00, 0x04, 0x35, 0x03, 0x19, 0x01, 0x00};
    const Bytes b{0x09, 0x00, 0x04, 0x35, 0x03, 0x19, 0x00, 0x03};
    attribute(a);
    attribute(b);
    closeInd();
    m = take();
    std::vector<Msg> inds = sdOf(m, SD_ATTRIBUTE_IND);
    ASSERT_EQ(inds.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        // A node laid over the message's own bytes, so the common record readers can parse the
        // indication. It copies nothing and is valid only while the message is.
        CmnSdrNode node{inds[i].as<SdAttributeInd>()->data, inds[i].as<SdAttributeInd>()->length, nullptr, nullptr};
        uint32_t handle = 0;
        ASSERT_TRUE(cmnSdrGetRecordHandle(&node, 0, &handle));
        // The first answer belongs to 0x10001 and the second to 0x10002, although neither answer
        // said so.
        EXPECT_EQ(handle, 0x10001u + i);
        uint16_t offset = 0;
        const uint8_t *item = cmnSdrGetAttributeItem(&node, 0, 0, &offset);
        ASSERT_NE(item, nullptr);
        const Bytes &want = i == 0 ? a : b;
        // The item starts with a header of its own. The bytes after it must equal the device's
        // answer unchanged, attribute id included.
        EXPECT_EQ(Bytes(item + cmnSdrAttributeHeaderSize, item + cmnSdrAttributeHeaderSize + want.size()), want);
    }
    std::vector<Msg> cfm = sdOf(m, SD_ATTRIBUTE_SEARCH_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<SdResultCfm>()->result, SD_RESULT_SUCCESS);
}

// A pattern is walked entry by entry before anything is sent, and the refusal comes back at once.
// It leaves no search running, so each case is judged on its own pattern.
TEST_F(SdExchangeTest, UnusablePatternsAreRefusedWithoutASearch)
{
    Bytes entry = patternEntry(0x1101, 0x0004);
    Bytes past = entry;
    past.resize(entry.size() - 1);   // its length word says one byte more
    Bytes shortWord = entry;
    shortWord[0] = 4;   // shorter than an entry's header
    // The entry itself is well formed here, so this case is refused only if the walk has to finish
    // exactly at the end of the pattern.
    Bytes trailing = entry;
    trailing.push_back(0x55);   // a lone byte after the entry
    const struct {
        const char *what;
        Bytes pattern;
    } cases[] = {{"empty", {}}, {"entry past the end", past}, {"entry below its header", shortWord},
                 {"trailing byte", trailing}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        toSd(SD_PRIM, sdBuildAttributeSearchReq(app(), dev(0xC1), k.pattern.data(),
                                                static_cast<uint16_t>(k.pattern.size())));
        std::vector<Msg> m = take();
        EXPECT_TRUE(cmOf(m, CM_SDC_SEARCH_REQ).empty());
        std::vector<Msg> cfm = sdOf(m, SD_ATTRIBUTE_SEARCH_CFM);
        ASSERT_EQ(cfm.size(), 1u);
        EXPECT_EQ(cfm[0].as<SdResultCfm>()->result, SD_RESULT_BAD_REQUEST);
    }
}

// Unlike a service query, a stopped attribute search has no separate stop confirm: the ordinary
// search confirm comes back with SD_RESULT_STOPPED, once for each request that was dropped or
// cancelled.
TEST_F(SdExchangeTest, AttributeStopAnswersSixtySixForSavedAndRunning)
{
    Bytes pattern = patternEntry(0x1101, 0x0004);
    const auto len = static_cast<uint16_t>(pattern.size());
    toSd(SD_PRIM, sdBuildAttributeSearchReq(app(), dev(0xC1), pattern.data(), len));
    toSd(SD_PRIM, sdBuildAttributeSearchReq(app(), dev(0xC2), pattern.data(), len));   // saved
    take();
    // Drops the waiting search for 0xC2 and answers for it immediately; the one for 0xC1 goes on
    // until the second stop.
    toSd(SD_PRIM, sdBuildQueueReq(SD_ATTRIBUTE_SEARCH_STOP_REQ, app()));
    std::vector<Msg> m = take();
    ASSERT_EQ(sdOf(m, SD_ATTRIBUTE_SEARCH_CFM).size(), 1u);
    EXPECT_EQ(sdOf(m, SD_ATTRIBUTE_SEARCH_CFM)[0].as<SdResultCfm>()->result, SD_RESULT_STOPPED);
    toSd(SD_PRIM, sdBuildQueueReq(SD_ATTRIBUTE_SEARCH_STOP_REQ, app()));
    EXPECT_EQ(cmOf(take(), CM_SDC_CANCEL_SEARCH_REQ).size(), 1u);
    // The running search is answered only after this ending, as with a cancelled query.
    searchCfm();
    closeInd();
    m = take();
    ASSERT_EQ(sdOf(m, SD_ATTRIBUTE_SEARCH_CFM).size(), 1u);
    EXPECT_EQ(sdOf(m, SD_ATTRIBUTE_SEARCH_CFM)[0].as<SdResultCfm>()->result, SD_RESULT_STOPPED);
    EXPECT_TRUE(sdOf(m, SD_ATTRIBUTE_IND).empty());
}

// The first send plus 99 retries makes 100 requests; the hundredth failure is reported to the
// requester with handle 0.
TEST_F(SdExchangeTest, RecordRegistrationRetriesNinetyNineTimesThenFails)
{
    const Bytes record{0x35, 0x03, 0x09, 0x00, 0x01};
    toSd(SD_PRIM, sdBuildAddServiceRecordReq(app(), record.data(), static_cast<uint16_t>(record.size())));
    int sends = 0;
    for (;;) {
        std::vector<Msg> m = take();
        std::vector<Msg> req = cmOf(m, CM_SDS_REGISTER_REQ);
        // No further request after a failed confirm means the manager has given up, so the final
        // answer must be in this same batch.
        if (req.empty()) {
            std::vector<Msg> cfm = sdOf(m, SD_ADD_SERVICE_RECORD_CFM);
            ASSERT_EQ(cfm.size(), 1u);
            EXPECT_EQ(cfm[0].as<SdAddServiceRecordCfm>()->result, SD_RESULT_REGISTER_FAILED);
            EXPECT_EQ(cfm[0].as<SdAddServiceRecordCfm>()->handle, 0u);
            break;
        }
        ASSERT_EQ(req.size(), 1u);
        const auto *r = req[0].as<CmSdsRegisterReq>();
        // The manager has to keep the record until the last try, as every resend carries the full
        // bytes again.
        ASSERT_EQ(Bytes(r->record, r->record + r->length), record);
        // Also bounds the loop: a manager that retried for ever would fail here instead of hanging
        // the test.
        ASSERT_LE(++sends, 100);
        sdsCfm(CM_SDS_REGISTER_CFM, 1);
    }
    EXPECT_EQ(sends, 100);
}

TEST_F(SdExchangeTest, RecordsRegisterAndRemoveThroughTheHandleTable)
{
    const Bytes record{0x35, 0x03, 0x09, 0x00, 0x01};
    // An empty record is refused directly, with no registration to answer.
    toSd(SD_PRIM, sdBuildAddServiceRecordReq(app(), nullptr, 0));
    std::vector<Msg> m = take();
    ASSERT_EQ(sdOf(m, SD_ADD_SERVICE_RECORD_CFM).size(), 1u);
    EXPECT_EQ(sdOf(m, SD_ADD_SERVICE_RECORD_CFM)[0].as<SdAddServiceRecordCfm>()->result, SD_RESULT_BAD_REQUEST);

    // Six records: the table grows past its first five cells.
    for (uint32_t h = 0x10001; h <= 0x10006; h++) {
        toSd(SD_PRIM, sdBuildAddServiceRecordReq(app(), record.data(), static_cast<uint16_t>(record.size())));
        take();
        sdsCfm(CM_SDS_REGISTER_CFM, 0, h);
        std::vector<Msg> cfm = sdOf(take(), SD_ADD_SERVICE_RECORD_CFM);
        ASSERT_EQ(cfm.size(), 1u);
        EXPECT_EQ(cfm[0].as<SdAddServiceRecordCfm>()->result, SD_RESULT_SUCCESS);
        EXPECT_EQ(cfm[0].as<SdAddServiceRecordCfm>()->handle, h);
    }
    // Returns everything that was sent, since a known handle leads to a request to the connection
    // manager and an unknown one to an immediate confirm.
    auto remove = [&](uint32_t handle) {
        toSd(SD_PRIM, sdBuildRemoveServiceRecordReq(app(), handle));
        return take();
    };
    auto removeResult = [&](const std::vector<Msg> &v) {
        std::vector<Msg> cfm = sdOf(v, SD_REMOVE_SERVICE_RECORD_CFM);
        EXPECT_EQ(cfm.size(), 1u);
        // 0xFF stands for a missing confirm, so the comparison in the caller fails without reading
        // an empty vector.
        return cfm.empty() ? 0xFF : cfm[0].as<SdRemoveServiceRecordCfm>()->result;
    };
    EXPECT_EQ(removeResult(remove(0x20000)), SD_RESULT_UNKNOWN_HANDLE);
    // The sixth handle was stored after the table had grown, so finding it shows that the added
    // cells are searched too.
    m = remove(0x10006);
    ASSERT_EQ(cmOf(m, CM_SDS_UNREGISTER_REQ).size(), 1u);
    EXPECT_EQ(cmOf(m, CM_SDS_UNREGISTER_REQ)[0].as<CmSdsUnregisterReq>()->handle, 0x10006u);
    sdsCfm(CM_SDS_UNREGISTER_CFM, 1, 0x10006);
    EXPECT_EQ(cmOf(take(), CM_SDS_UNREGISTER_REQ).size(), 1u) << "a failed removal is sent again";
    sdsCfm(CM_SDS_UNREGISTER_CFM, 0, 0x10006);
    m = take();
    EXPECT_EQ(removeResult(m), SD_RESULT_SUCCESS);
    EXPECT_EQ(sdOf(m, SD_REMOVE_SERVICE_RECORD_CFM)[0].as<SdRemoveServiceRecordCfm>()->handle, 0x10006u);
    // A successful removal takes the handle out of the table, so asking again finds nothing.
    EXPECT_EQ(removeResult(remove(0x10006)), SD_RESULT_UNKNOWN_HANDLE);
    // The first handle is still known after the growth and after another cell was cleared.
    EXPECT_TRUE(cmOf(remove(0x10001), CM_SDS_UNREGISTER_REQ).size() == 1u);
}

// Ten reports do not end the search by themselves: the close and the inquiry cancel come only with
// the stop.
TEST_F(SdExchangeTest, StopAtTheTenthDeviceClosesWithSixtySix)
{
    search(app());
    take();
    // Ten different addresses, each with its name in the EIR, so every device is reported without
    // a name read having to be answered.
    for (uint32_t i = 0; i < 10; i++)
        heard(0xA0 + i, eirName("Phone " + std::to_string(i)));
    std::vector<Msg> m = take();
    ASSERT_EQ(reports(m, app()).size(), 10u);
    toSd(SD_PRIM, sdBuildStopSearchReq(app()));
    m = take();
    // Comparing the whole list also shows that the search is closed once, not once per device.
    EXPECT_EQ(closes(m, app()), (std::vector<uint8_t>{SD_CLOSE_STOPPED}));
    EXPECT_EQ(cmOf(m, CM_INQUIRY_CANCEL_REQ).size(), 1u);
}

} // namespace
} // namespace sdtest
