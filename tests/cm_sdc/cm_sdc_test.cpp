// Service search and service records of the connection manager, between
// the real CM and recording SDP tasks.
#include <algorithm>
#include <cstring>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_param_cache.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_sdc.h"
#include "stack/hci/hci_cmd_encoder.h"
#include "stack/sdp/sdp_prim.h"
#include "tests/cm_core/cm_rig.h"
#include "tests/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const BdAddr A = {0x123456, 0x78, 0x9ABC};

// Gives a message its own block from the scheduler heap, because sdp() releases such buffers with
// pfree. An empty input still gets one byte, so the pointer refers to a real block.
uint8_t *heapCopy(const Bytes &b)
{
    uint8_t *p = (uint8_t *)sched_alloc(b.empty() ? 1 : b.size());
    if (!b.empty())
        memcpy(p, b.data(), b.size());
    return p;
}

// Attribute list of a record: class list 0x1101-style UUID16s and, when a
// channel is given, L2CAP then RFCOMM with that channel.
Bytes classList(std::vector<uint16_t> classes)
{
    // Attribute id 0x0001, then a sequence whose length fits one byte. Each UUID16 takes three
    // bytes, so {0x1101} gives 35 03 19 11 01, and 85 classes (255 bytes) are the most the length
    // byte can hold.
    Bytes b = {0x09, 0x00, 0x01, 0x35, (uint8_t)(3 * classes.size())};
    for (uint16_t c : classes) {
        b.push_back(0x19);
        b.push_back((uint8_t)(c >> 8));
        b.push_back((uint8_t)c);
    }
    return b;
}
// Builds the protocol list from the inside out, because each sequence header needs the size of
// what it wraps. A negative channel leaves the RFCOMM entry out. For attribute 0x0004 and channel
// 3 the L2CAP entry has 5 bytes and the RFCOMM entry 7, so the result is 09 00 04 35 0C followed
// by those 12 bytes.
Bytes protocolList(uint16_t attr, int channel)
{
    Bytes b = {0x09, (uint8_t)(attr >> 8), (uint8_t)attr};
    Bytes inner = {0x35, 0x03, 0x19, 0x01, 0x00};
    if (channel >= 0) {
        Bytes r = {0x35, 0x05, 0x19, 0x00, 0x03, 0x08, (uint8_t)channel};
        inner.insert(inner.end(), r.begin(), r.end());
    }
    if (attr == 0x000D) { // a list of protocol lists
        // The outer length counts the inner header as well: 12 bytes of entries give 35 0E 35 0C.
        Bytes outer = {0x35, (uint8_t)(inner.size() + 2), 0x35, (uint8_t)inner.size()};
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = outer;
    } else {
        Bytes outer = {0x35, (uint8_t)inner.size()};
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = outer;
    }
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}

// Stands in for the SDP tasks on one side and the requesting profile on the other. A test sends a
// request, reads what the CM posted to SDP with sdp() or one(), posts the answer with a Cfm or Ind
// helper, and finally checks hfpAppQueue with up() or expectCloseInd(). Reading a queue empties
// it, so every check covers just the messages since the previous one.
class CmSdc : public CmRig {
protected:
    void SetUp() override
    {
        CmRig::SetUp();
        startUp();
        take(dmQueue);
        sdp(); // the SDP tasks' start-up configuration
    }

    // The SDP requests posted since the last call, with their buffers
    // copied out and freed.
    struct SdpReq {
        PrimType type;
        Bytes bytes; // pattern, attribute list or record
        uint32_t handle;
        uint16_t max;
    };
    // Request buffers hang off the message by pointer, and the receiving task has to free them.
    // They are copied first, then freed, and the pointer is set to null so that nothing reaches
    // the freed block through the message. Fields a request type does not carry stay zero in the
    // result.
    std::vector<SdpReq> sdp()
    {
        std::vector<SdpReq> out;
        for (RigMsg &m : take(sdpQueue)) {
            SdpReq r{m.type(), {}, 0, 0};
            switch (m.type()) {
            case SDC_SERVICE_SEARCH_REQ: {
                auto *q = (SdcServiceSearchReq *)m.payload;
                r.bytes.assign(q->pattern, q->pattern + q->patternLength);
                r.max = q->maxRecordCount;
                pfree(q->pattern);
                q->pattern = nullptr;
                break;
            }
            case SDC_SERVICE_ATTRIBUTE_REQ: {
                auto *q = (SdcServiceAttributeReq *)m.payload;
                r.bytes.assign(q->attrList, q->attrList + q->attrListLength);
                r.handle = q->handle;
                r.max = q->maxByteCount;
                pfree(q->attrList);
                q->attrList = nullptr;
                break;
            }
            case SDS_REGISTER_REQ: {
                auto *q = (SdsRegisterReq *)m.payload;
                r.bytes.assign(q->record, q->record + q->length);
                pfree(q->record);
                q->record = nullptr;
                break;
            }
            case SDS_UNREGISTER_REQ:
                r.handle = ((SdsUnregisterReq *)m.payload)->handle;
                break;
            default:
                break;
            }
            out.push_back(r);
        }
        return out;
    }
    // For steps where exactly one request must be out. The size check does not stop the test, so
    // with none posted the caller gets type 0, and with several it gets the first while the rest
    // are lost.
    SdpReq one()
    {
        std::vector<SdpReq> v = sdp();
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? SdpReq{0, {}, 0, 0} : v[0];
    }

    void openCfm(uint16_t result)
    {
        auto *c = (SdcOpenSearchCfm *)sched_zalloc(sizeof(SdcOpenSearchCfm));
        c->hdr.type = SDC_OPEN_SEARCH_CFM;
        c->result = result;
        post(CLASS_SDP, c);
    }
    // Answers a search with record handles. With no handles the pointer stays null and both count
    // and length stay zero, which together with result 17 is how the tests say that nothing was
    // found.
    void searchCfm(std::vector<uint32_t> handles, uint16_t result = 0)
    {
        auto *c = (SdcServiceSearchCfm *)sched_zalloc(sizeof(SdcServiceSearchCfm));
        c->hdr.type = SDC_SERVICE_SEARCH_CFM;
        c->result = result;
        c->count = (uint16_t)handles.size();
        c->length = (uint16_t)(4 * handles.size());
        if (!handles.empty()) {
            // Handles travel as four bytes each, high byte first: 0x10001 becomes 00 01 00 01, and
            // three handles make a length of 12.
            c->handles = (uint8_t *)sched_alloc(c->length);
            for (size_t i = 0; i < handles.size(); i++)
                for (int k = 0; k < 4; k++)
                    c->handles[4 * i + k] = (uint8_t)(handles[i] >> (24 - 8 * k));
        }
        post(CLASS_SDP, c);
    }
    void attrCfm(const Bytes &data, uint16_t result = 0)
    {
        auto *c = (SdcServiceAttributeCfm *)sched_zalloc(sizeof(SdcServiceAttributeCfm));
        c->hdr.type = SDC_SERVICE_ATTRIBUTE_CFM;
        c->result = result;
        // Without data the zero allocation leaves attrData null and the length 0, as for a refused
        // read.
        if (!data.empty()) {
            c->attrData = heapCopy(data);
            c->length = (uint16_t)data.size();
        }
        post(CLASS_SDP, c);
    }
    void closeInd(uint16_t reason)
    {
        auto *c = (SdcCloseSearchInd *)sched_zalloc(sizeof(SdcCloseSearchInd));
        c->hdr.type = SDC_CLOSE_SEARCH_IND;
        c->reason = reason;
        post(CLASS_SDP, c);
    }
    void sdsCfm(PrimType type, uint32_t handle, uint16_t result)
    {
        // The register structure serves both SDS confirms; only the type passed in tells them
        // apart.
        auto *c = (SdsRegisterCfm *)sched_zalloc(sizeof(SdsRegisterCfm));
        c->hdr.type = type;
        c->handle = handle;
        c->result = result;
        post(CLASS_SDP, c);
    }

    std::vector<RigMsg> up() { return take(hfpAppQueue); }
    // Takes everything queued for hfpAppQueue and demands that the close indication is the only
    // message, so a stray result before or after it fails here as well. The ASSERTs leave just
    // this helper; the calling test carries on.
    void expectCloseInd(uint8_t result, uint8_t tag, uint8_t cause, uint8_t kind)
    {
        std::vector<RigMsg> u = up();
        ASSERT_EQ(u.size(), 1u);
        ASSERT_EQ(u[0].type(), CM_SDC_CLOSE_IND);
        const auto *c = u[0].as<CmSdcCloseInd>();
        EXPECT_EQ(c->result, result);
        EXPECT_EQ(c->tag, tag);
        EXPECT_EQ(c->addr.lap, A.lap);
        EXPECT_EQ(c->cause, cause);
        EXPECT_EQ(c->kind, kind);
    }

    // The EIR bytes of the last write the CM asked for, none when it asked
    // for none.
    Bytes lastEirWrite()
    {
        Bytes eir;
        for (RigMsg &m : take(dmQueue)) {
            if (m.type() != OP_WRITE_EIR)
                continue;
            // Each later write replaces the bytes of the one before, so only the last write
            // counts.
            eir.clear();
            const auto *w = m.as<HciWriteEirPrim>();
            // The blocks are joined in order, so a UUID list that runs over a 30-byte block
            // boundary is still found as one run of bytes. Blocks with a null pointer add nothing.
            for (int b = 0; b < HCI_EIR_BLOCKS; b++)
                if (w->data[b])
                    eir.insert(eir.end(), w->data[b], w->data[b] + 30);
        }
        return eir;
    }
};

bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Attribute lists as the CM sends them: a sequence holding a single 16-bit attribute id, here the
// service class list, and below the protocol descriptor list.
const Bytes CLASS_LIST_ATTR = {0x35, 0x03, 0x09, 0x00, 0x01};
const Bytes PROTOCOL_ATTR = {0x35, 0x03, 0x09, 0x00, 0x04};

// Follows an RFCOMM search through its whole life: open, search, record checks, a read by the
// requester, close, refusal of a second search, and release. Each step depends on the state the
// previous one left, above all the kept record that supplies the server channel.
TEST_F(CmSdc, RfcommSearchReportsConfirmedHandlesWithTheirChannels)
{
    const uint32_t uuid = 0x1101;
    request(cmBuildSdcRfcSearchReq(hfpAppQueue, A, &uuid, 1, 7));
    ASSERT_EQ(one().type, SDC_OPEN_SEARCH_REQ);
    openCfm(0);
    SdpReq s = one();
    EXPECT_EQ(s.type, SDC_SERVICE_SEARCH_REQ);
    // The UUID goes out in its 32-bit form (0x1A), so 0x1101 becomes 1A 00 00 11 01 inside a
    // five-byte sequence.
    EXPECT_EQ(s.bytes, (Bytes{0x35, 0x05, 0x1A, 0x00, 0x00, 0x11, 0x01}));
    EXPECT_EQ(s.max, 64);
    // Three records: SPP with channel 3, SPP without a channel, another class.
    searchCfm({0x10001, 0x10002, 0x10003});
    struct Step {
        uint32_t handle;
        Bytes asked;
        Bytes answer;
    };
    // Records are checked one at a time. The class list is read first, and the protocol list only
    // when the class matches, so three records cost five reads: the third one fails on its class
    // 0x1112 and is not asked for protocols.
    const Step steps[] = {
        {0x10001, CLASS_LIST_ATTR, classList({0x1101})},
        {0x10001, PROTOCOL_ATTR, protocolList(0x0004, 3)},
        {0x10002, CLASS_LIST_ATTR, classList({0x1101})},
        {0x10002, PROTOCOL_ATTR, protocolList(0x0004, -1)},
        {0x10003, CLASS_LIST_ATTR, classList({0x1112})},
    };
    for (const Step &st : steps) {
        SdpReq a = one();
        EXPECT_EQ(a.type, SDC_SERVICE_ATTRIBUTE_REQ);
        EXPECT_EQ(a.handle, st.handle);
        EXPECT_EQ(a.bytes, st.asked);
        EXPECT_EQ(a.max, 112);
        // Nothing is reported while records are still being checked; the results go up together
        // after the last answer.
        EXPECT_TRUE(up().empty());
        attrCfm(st.answer);
    }
    std::vector<RigMsg> u = up();
    ASSERT_EQ(u.size(), 2u);
    ASSERT_EQ(u[0].type(), CM_SDC_SEARCH_IND);
    const auto *ind = u[0].as<CmSdcSearchInd>();
    EXPECT_EQ(ind->uuid, 0x1101u);
    // Only 0x10001 is left. 0x10002 has the right class but no RFCOMM channel, and 0x10003 has the
    // wrong class.
    ASSERT_EQ(ind->count, 1);
    EXPECT_EQ(ind->handles[0], 0x10001u);
    EXPECT_EQ(ind->tag, 7);
    ASSERT_EQ(u[1].type(), CM_SDC_SEARCH_CFM);
    EXPECT_EQ(u[1].as<CmSdcSearchCfm>()->tag, 7);
    EXPECT_EQ(cm()->sdcVar.state, sdcAttr_s);
    // The lookup goes by requester, device and handle, and 0xFF stands for no channel. 0x10002 was
    // dropped for lack of one, and pbapAppQueue gets 0xFF even for 0x10001 because the search
    // belongs to hfpAppQueue.
    EXPECT_EQ(cmSdcRemoteServerChannel(cm(), hfpAppQueue, &A, 0x10001), 3);
    EXPECT_EQ(cmSdcRemoteServerChannel(cm(), hfpAppQueue, &A, 0x10002), 0xFF);
    EXPECT_EQ(cmSdcRemoteServerChannel(cm(), pbapAppQueue, &A, 0x10001), 0xFF);

    // The attribute read while the channel stays open.
    request(cmBuildSdcAttrReq(0x10001, 0x0100, 40));
    SdpReq a = one();
    EXPECT_EQ(a.bytes, (Bytes{0x35, 0x03, 0x09, 0x01, 0x00}));
    // The limit is the requester's own 40, not the 112 the CM uses for its record checks.
    EXPECT_EQ(a.max, 40);
    attrCfm({0x09, 0x01, 0x00, 0x25, 0x02, 'S', 'P'});
    u = up();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), CM_SDC_RFC_SEARCH_IND);
    EXPECT_EQ(Bytes(u[0].as<CmSdcRfcSearchInd>()->data, u[0].as<CmSdcRfcSearchInd>()->data + 7),
              (Bytes{0x09, 0x01, 0x00, 0x25, 0x02, 'S', 'P'}));

    // The open refreshed the device's cached clock offset (no link: the
    // cache entry is cleared).
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_CLEAR_PARAM_CACHE_REQ});
    dmStatus(DM_CLEAR_PARAM_CACHE_CFM, 0);
    // The ACL is held across the close.
    request(cmBuildSdcCloseReq(hfpAppQueue));
    // The close request to SDP waits for the ACL open. Closing first could let the link drop
    // before the profile connects, so SDP sees nothing until dmAclOpenCfm has been posted.
    EXPECT_TRUE(sdp().empty());
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_ACL_OPEN_REQ});
    dmAclOpenCfm(A, 1);
    EXPECT_EQ(one().type, SDC_CLOSE_SEARCH_REQ);
    // Sending the close does not end the service; its lock is held until the close indication
    // arrives.
    EXPECT_EQ(cm()->serviceLockHeld, 1);
    closeInd(0);
    expectCloseInd(0, 7, 0xFF, 0);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
    EXPECT_EQ(cm()->sdcVar.state, idle_s);
    // The record stays for the connect ...
    EXPECT_EQ(cmSdcRemoteServerChannel(cm(), hfpAppQueue, &A, 0x10001), 3);
    // ... so a second search of the same requester for the device is refused.
    request(cmBuildSdcRfcSearchReq(hfpAppQueue, A, &uuid, 1, 9));
    EXPECT_TRUE(sdp().empty());
    // The refusal is an ordinary close indication with result 20 and the new request's tag 9. No
    // SDP request is made and the service lock is free again afterwards.
    expectCloseInd(20, 9, 0xFF, 0);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
    // Until the release.
    request(cmBuildSdcReleaseReq(hfpAppQueue, A, 7));
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_ACL_CLOSE_REQ}); // the ACL held for it goes
    u = up();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), CM_SDC_RELEASE_CFM);
    EXPECT_EQ(u[0].as<CmSdcReleaseCfm>()->tag, 7);
    // The release removes the kept record, so the channel lookup falls back to 0xFF and the device
    // is no longer listed.
    EXPECT_EQ(cmSdcRemoteServerChannel(cm(), hfpAppQueue, &A, 0x10001), 0xFF);
    EXPECT_FALSE(cmSdcSearchListed(cm(), &A));
}

// Shows the order of a search for several UUIDs and how their results add up. The array is worked
// from its end: 0x112F, 0x1106, 0x1105. One confirm closes the whole series, and a UUID without a
// match does not spoil the result of another.
TEST_F(CmSdc, UuidsAreSearchedLastFirstAndReportedEachOnItsOwn)
{
    const uint32_t uuids[3] = {0x1105, 0x1106, 0x112F};
    request(cmBuildSdcSearchReq(hfpAppQueue, A, uuids, 3));
    sdp();
    openCfm(0);
    // The third first; its one record confirmed.
    EXPECT_EQ(one().bytes, (Bytes{0x35, 0x05, 0x1A, 0x00, 0x00, 0x11, 0x2F}));
    searchCfm({0x20001});
    EXPECT_EQ(one().handle, 0x20001u);
    attrCfm(classList({0x112F}));
    // The second: its record is of another class, nothing is reported.
    EXPECT_EQ(one().bytes, (Bytes{0x35, 0x05, 0x1A, 0x00, 0x00, 0x11, 0x06}));
    searchCfm({0x20002});
    sdp();
    // The server returned this record for 0x1106, yet its class list says 0x1105, so the CM's own
    // check drops it.
    attrCfm(classList({0x1105}));
    // The first: nothing found by the server.
    EXPECT_EQ(one().bytes, (Bytes{0x35, 0x05, 0x1A, 0x00, 0x00, 0x11, 0x05}));
    searchCfm({}, 17);
    std::vector<RigMsg> u = up();
    // The queue was not read until now, so exactly two messages prove that the second and third
    // searches reported nothing. One match is enough for the search to end normally, even though
    // the last answer was result 17.
    ASSERT_EQ(u.size(), 2u);
    ASSERT_EQ(u[0].type(), CM_SDC_SEARCH_IND);
    EXPECT_EQ(u[0].as<CmSdcSearchInd>()->uuid, 0x112Fu);
    // A plain search request carries no tag, and 0xFF goes up in its place.
    EXPECT_EQ(u[0].as<CmSdcSearchInd>()->tag, 0xFF);
    EXPECT_EQ(u[1].type(), CM_SDC_SEARCH_CFM);
    // A plain search keeps nothing after its close.
    request(cmBuildSdcCloseReq(hfpAppQueue));
    // Unlike the RFCOMM search, a plain one holds no ACL for a later connect, so the close goes to
    // SDP at once.
    EXPECT_EQ(one().type, SDC_CLOSE_SEARCH_REQ);
    closeInd(0);
    expectCloseInd(0, 0xFF, 0xFF, 0);
    EXPECT_FALSE(cmSdcSearchListed(cm(), &A));
}

// The alternate search checks the class in the same way, but its second read asks for attribute
// 0x000D instead of 0x0004.
TEST_F(CmSdc, AlternateSearchReadsTheAdditionalProtocolLists)
{
    const uint32_t uuid = 0x1101;
    CmSdcRfcSearchReq *req = cmBuildSdcRfcSearchReq(hfpAppQueue, A, &uuid, 1, 1);
    // Both RFCOMM searches use the same request structure, so the builder's message only needs
    // another type.
    req->type = CM_SDC_RFC_SEARCH_ALT_REQ;
    request(req);
    sdp();
    openCfm(0);
    sdp();
    searchCfm({0x30001});
    sdp();
    attrCfm(classList({0x1101}));
    EXPECT_EQ(one().bytes, (Bytes{0x35, 0x03, 0x09, 0x00, 0x0D}));
    attrCfm(protocolList(0x000D, 12));
    std::vector<RigMsg> u = up();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].type(), CM_SDC_SEARCH_IND);
    // Channel 12 sits one sequence deeper than in attribute 0x0004, so finding it shows that the
    // nested list was followed.
    EXPECT_EQ(cmSdcRemoteServerChannel(cm(), hfpAppQueue, &A, 0x30001), 12);
}

TEST_F(CmSdc, SearchEndsWithOneCloseIndication)
{
    // How a search ends early: what the SDP side says, and the answer.
    struct Case {
        const char *name;
        int openResult;      // -1: the open succeeds
        bool nothingFound;   // the search finds no record
        bool cancelInAttr;   // cancelled once the results are in
        bool attrOut;        // ... while an attribute request is out
        uint8_t result, cause, kind;
        const char *log;
    };
    // The cause depends on where the search stopped. A failed open passes on the open's own result
    // 2, a search without records passes on the close reason 0x13, and a cancelled one reports
    // 0xFF although its close indication carries 0x13 as well. Result 22 with kind 3 marks a
    // failure, 60 with kind 0 a cancel.
    const Case cases[] = {
        {"open fails", 2, false, false, false, 22, 2, 3, "cmSdcOpenSearchCfmHandler #935 SDC_SEARCH_FAILED"},
        {"nothing found", -1, true, false, false, 22, 0x13, 3, "cmSdcCloseSearchIndHandler #1100 SDC_SEARCH_FAILED"},
        {"cancelled", -1, false, true, false, 60, 0xFF, 0, nullptr},
        // The attribute's answer closes the search: nothing goes up for it.
        {"cancelled with an attribute out", -1, false, true, true, 60, 0xFF, 0, nullptr},
    };
    const uint32_t uuid = 0x110A;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        request(cmBuildSdcSearchReq(hfpAppQueue, A, &uuid, 1));
        sdp();
        if (c.openResult >= 0) {
            // A failed open leaves no channel to close, so the close indication goes up directly
            // and no close request or SDP indication belongs to this path.
            openCfm((uint16_t)c.openResult);
        } else {
            openCfm(0);
            sdp();
            if (c.nothingFound) {
                searchCfm({}, 17);
            } else {
                searchCfm({0x40001});
                sdp();
                attrCfm(classList({0x110A}));
                // The indication and the confirm are taken here, so that expectCloseInd later
                // finds the close indication alone.
                ASSERT_EQ(up().size(), 2u);
                if (c.attrOut) {
                    request(cmBuildSdcAttrReq(0x40001, 0x0100, 40));
                    ASSERT_EQ(one().type, SDC_SERVICE_ATTRIBUTE_REQ);
                }
                request(cmBuildSdcCancelSearchReq(hfpAppQueue, A));
                if (c.attrOut) {
                    // The cancel must not overtake the read: the close request is held until the
                    // attribute answer is in, and that answer is then swallowed instead of being
                    // passed up.
                    EXPECT_TRUE(sdp().empty());
                    attrCfm({0x25, 0x02, 'H', 'F'});
                    EXPECT_TRUE(up().empty());
                }
            }
            EXPECT_EQ(one().type, SDC_CLOSE_SEARCH_REQ);
            closeInd(0x13);
        }
        expectCloseInd(c.result, 0xFF, c.cause, c.kind);
        if (c.log) {
            EXPECT_TRUE(LogCapture::contains(c.log));
        }
        // All rows run on the same CM, so each one has to end with the lock free, the state idle
        // and the search gone, or the next row's request would not start.
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->sdcVar.state, idle_s);
        EXPECT_FALSE(cmSdcSearchListed(cm(), &A));
    }
}

TEST_F(CmSdc, SearchAnswerAfterEveryUuidWasAnsweredOnlyCloses)
{
    // Every UUID found nothing, so the close is on its way while the search
    // is still searching; a further search answer must not search again.
    struct Case {
        const char *name;
        std::vector<uint32_t> uuids;
        std::vector<uint32_t> stray; // handles of the further answer
        uint16_t strayResult;
    };
    const Case cases[] = {
        {"one UUID, handles", {0x110A}, {0x50001, 0x50002}, 0},
        {"two UUIDs, handles", {0x110A, 0x110B}, {0x50001}, 0},
        {"one UUID, a failure", {0x110A}, {}, 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        request(cmBuildSdcSearchReq(hfpAppQueue, A, c.uuids.data(), (uint8_t)c.uuids.size()));
        sdp();
        openCfm(0);
        // Each UUID gets its own search request, and the next goes out only after the previous
        // answer. For two UUIDs this loop therefore answers twice before the close request
        // appears.
        for (size_t i = 0; i < c.uuids.size(); i++) {
            ASSERT_EQ(one().type, SDC_SERVICE_SEARCH_REQ);
            searchCfm({}, 17);
        }
        ASSERT_EQ(one().type, SDC_CLOSE_SEARCH_REQ);
        searchCfm(c.stray, c.strayResult);
        std::vector<SdpReq> after = sdp();
        // The further answer brings one more close request and no new search, even when it carries
        // handles. Taking the whole list instead of calling one() lets the count be checked before
        // its element is used.
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].type, SDC_CLOSE_SEARCH_REQ);
        EXPECT_TRUE(up().empty());
        // The repeated close request does not finish the search. The lock stays held and nothing
        // goes up until the close indication, which then reports the usual failure with cause
        // 0x13.
        EXPECT_EQ(cm()->serviceLockHeld, 1);
        closeInd(0x13);
        expectCloseInd(22, 0xFF, 0x13, 3);
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->sdcVar.state, idle_s);
        EXPECT_FALSE(cmSdcSearchListed(cm(), &A));
        // The second close's answer, if the SDP side sends one, finds no search.
        closeInd(0x13);
        EXPECT_TRUE(up().empty());
    }
}

// A request that arrives while another search runs is saved. Cancelling it has to remove the saved
// entry alone and answer its own requester, without any exchange with SDP.
TEST_F(CmSdc, CancelOfASavedSearchAnswersWithItsTag)
{
    const uint32_t uuid = 0x1101;
    const BdAddr B = {0x654321, 0x11, 0x2222};
    request(cmBuildSdcSearchReq(pbapAppQueue, B, &uuid, 1));
    request(cmBuildSdcRfcSearchReq(hfpAppQueue, A, &uuid, 1, 33));
    EXPECT_EQ(one().type, SDC_OPEN_SEARCH_REQ); // only the first runs
    request(cmBuildSdcCancelRfcSearchReq(hfpAppQueue, A));
    // The tag 33 comes from the saved request itself, and result 60 is the same as for a search
    // cancelled while running.
    expectCloseInd(60, 33, 0xFF, 0);
    // The running search is not touched.
    EXPECT_EQ(cm()->sdcVar.cancelled, 0);
}

// The mapping is many to one: 21 and 22 share 38, 24 to 26 share 36, and 18 and 29 share 39. An
// attribute confirm carries the mapped value next to the raw one, so a requester can still tell
// these apart.
TEST_F(CmSdc, AttributeResultsAreMapped)
{
    const struct {
        uint16_t sdc;
        uint8_t mapped;
    } cases[] = {{0, 0},   {16, 42}, {17, 37}, {21, 38}, {22, 38}, {23, 43}, {24, 36},
                 {25, 36}, {26, 36}, {27, 41}, {28, 40}, {18, 39}, {29, 39}};
    for (const auto &c : cases)
        EXPECT_EQ(cmSdcMapResult(c.sdc), c.mapped) << c.sdc;
}

// A serial-port record: class 0x1101, RFCOMM channel 5, and with `uuid128`
// a second class given as a 128-bit UUID.
Bytes sppRecord(bool uuid128)
{
    Bytes r = {0x09, 0x00, 0x01, 0x35};
    Bytes classes = {0x19, 0x11, 0x01};
    if (uuid128) {
        // A 128-bit UUID has the type byte 0x1C and 16 bytes, high byte first, so the class
        // sequence grows from 3 to 20 bytes and still fits the one-byte length.
        Bytes u = {0x1C, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
        classes.insert(classes.end(), u.begin(), u.end());
    }
    r.push_back((uint8_t)classes.size());
    r.insert(r.end(), classes.begin(), classes.end());
    Bytes p = protocolList(0x0004, 5);
    r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Registering a record must add its service classes to the extended inquiry response, and
// unregistering must take them out again. The service lock covers only the SDS exchange; the EIR
// write follows on the DM queue.
TEST_F(CmSdc, RecordsEnterAndLeaveTheExtendedInquiryResponse)
{
    // An EIR field starts with a length that counts the type byte, and its UUIDs are stored low
    // byte first. Class 0x1101 thus becomes 03 03 01 11, and the 128-bit class has length 0x11 (1
    // + 16), type 07 and the record's bytes in reverse.
    const Bytes uuid16List = {0x03, 0x03, 0x01, 0x11};
    const Bytes uuid128List = {0x11, 0x07, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                               0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    Bytes rec = sppRecord(true);
    request(cmBuildSdsRegisterReq(hfpAppQueue, heapCopy(rec), (uint16_t)rec.size()));
    SdpReq r = one();
    EXPECT_EQ(r.type, SDS_REGISTER_REQ);
    EXPECT_EQ(r.bytes, rec);
    sdsCfm(SDS_REGISTER_CFM, 0x10000, 0);
    std::vector<RigMsg> u = up();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), CM_SDS_REGISTER_CFM);
    EXPECT_EQ(u[0].as<CmSdsRegisterCfm>()->handle, 0x10000u);
    EXPECT_EQ(u[0].as<CmSdsRegisterCfm>()->result, 0);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
    Bytes eir = lastEirWrite();
    EXPECT_TRUE(contains(eir, uuid16List));
    EXPECT_TRUE(contains(eir, uuid128List));
    // The first write is answered before the unregister causes the next one.
    dmStatus(DM_WRITE_EIR_CFM, 0);

    request(cmBuildSdsUnregisterReq(hfpAppQueue, 0x10000));
    r = one();
    EXPECT_EQ(r.type, SDS_UNREGISTER_REQ);
    EXPECT_EQ(r.handle, 0x10000u);
    sdsCfm(SDS_UNREGISTER_CFM, 0x10000, 0);
    u = up();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), CM_SDS_UNREGISTER_CFM);
    EXPECT_EQ(u[0].as<CmSdsUnregisterCfm>()->result, 0);
    eir = lastEirWrite();
    // The two checks below look for something absent and would also pass on an empty result, so it
    // must first be certain that a new write took place.
    ASSERT_FALSE(eir.empty());
    EXPECT_FALSE(contains(eir, uuid16List));
    // Searching for the length and type alone catches a 128-bit list with any UUID in it, not just
    // the one registered above.
    EXPECT_FALSE(contains(eir, {0x11, 0x07}));
}

// A refused register or unregister is not reported at once: the answer goes up after 300000 units
// of advance(). The service itself is released immediately, so a request saved behind the refused
// one must not have to wait that long.
TEST_F(CmSdc, RefusalsAreAnsweredLateWhileTheNextRequestRuns)
{
    struct Case {
        PrimType cfmType, upType;
        uint16_t result;
    };
    const Case cases[] = {{SDS_REGISTER_CFM, CM_SDS_REGISTER_CFM, 14}, {SDS_UNREGISTER_CFM, CM_SDS_UNREGISTER_CFM, 17}};
    Bytes rec = sppRecord(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.upType);
        if (c.cfmType == SDS_REGISTER_CFM)
            request(cmBuildSdsRegisterReq(hfpAppQueue, heapCopy(rec), (uint16_t)rec.size()));
        else
            request(cmBuildSdsUnregisterReq(hfpAppQueue, 0x10005));
        const uint32_t uuid = 0x1101;
        request(cmBuildSdcSearchReq(pbapAppQueue, A, &uuid, 1)); // saved behind it
        EXPECT_EQ(sdp().size(), 1u);
        // Both rows get the same SDS result 1. What goes up differs by operation: 14 for the
        // register and 17 for the unregister.
        sdsCfm(c.cfmType, 0x10005, 1);
        EXPECT_TRUE(up().empty());
        EXPECT_EQ(one().type, SDC_OPEN_SEARCH_REQ); // the saved search runs now
        // Checks the delay from both sides: still silent after 299000, answered once another 1000
        // makes 300000.
        advance(299000);
        EXPECT_TRUE(up().empty());
        advance(1000);
        std::vector<RigMsg> u = up();
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].type(), c.upType);
        // Both confirms are read through the register type; only the message type checked above
        // differs between the rows.
        EXPECT_EQ(u[0].as<CmSdsRegisterCfm>()->handle, 0x10005u);
        EXPECT_EQ(u[0].as<CmSdsRegisterCfm>()->result, c.result);
        // Fails the open of the saved search, which ends it, and its close indication to
        // pbapAppQueue is dropped. The next row then starts with a free service.
        openCfm(3);
        take(pbapAppQueue);
    }
}

} // namespace

namespace {

// The clock offset read shows up on the DM queue under its HCI opcode instead of a DM_ request
// type, so the expected lists need this value.
constexpr PrimType OP_READ_CLOCK_OFFSET = 0x041F;

TEST_F(CmSdc, CachedPageParametersOrLinksToTheDeviceComeBeforeTheOpen)
{
    struct Case {
        const char *name;
        bool cached, linked;
        std::vector<PrimType> before; // DM requests before the open, each answered
        std::vector<PrimType> refresh;
    };
    // Cached parameters are written to the device manager in two steps, clock offset and then page
    // mode, before SDP may open. An existing link needs neither, but the refresh afterwards reads
    // the clock offset first and clears the cache entry only once that read is answered.
    const Case cases[] = {
        {"cached page parameters", true, false, {DM_WRITE_CACHED_CLOCK_OFFSET_REQ, DM_WRITE_CACHED_PAGE_MODE_REQ},
         {DM_CLEAR_PARAM_CACHE_REQ}},
        {"a connected RFCOMM link", false, true, {}, {OP_READ_CLOCK_OFFSET}},
    };
    const uint32_t uuid = 0x1101;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        theLogicalLink &slot = cm()->rfcVar.connectionVar[0];
        if (c.cached)
            cmParamCacheStore(&cm()->dmSide.cache, &A, 0x1234, 0, 1);
        if (c.linked) {
            slot.state = rfcConnected_s;
            slot.addr = A;
        }
        request(cmBuildSdcSearchReq(hfpAppQueue, A, &uuid, 1));
        // The requests come strictly one after another. As long as one is unanswered, SDP has
        // received nothing and the search stays in sdcSearchInit_s.
        for (PrimType t : c.before) {
            EXPECT_TRUE(sdp().empty());
            EXPECT_EQ(cm()->sdcVar.state, sdcSearchInit_s);
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{t});
            dmStatus(t == DM_WRITE_CACHED_PAGE_MODE_REQ ? DM_WRITE_CACHED_PAGE_MODE_CFM
                                                        : DM_WRITE_CACHED_CLOCK_OFFSET_CFM,
                     0);
        }
        EXPECT_EQ(one().type, SDC_OPEN_SEARCH_REQ);
        EXPECT_EQ(cm()->sdcVar.state, sdcSearch_s);
        // The DM lock taken for the steps before the open is already back when the open request
        // goes out.
        EXPECT_EQ(cm()->dmLockHeld, 0);
        ASSERT_NE(cm()->sdcVar.current, nullptr);
        EXPECT_EQ(cm()->sdcVar.current->modeChanged, c.linked ? 1 : 0); // went through the mode engine
        // The open fails on purpose: this ends the search in one step, and the refresh checked
        // below still runs after a failed open.
        openCfm(4);
        expectCloseInd(22, 0xFF, 4, 3);
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        // The clock-offset refresh after the open (read first while a link is
        // up), then the DM lock goes back.
        EXPECT_EQ(dmTypes(), c.refresh);
        if (c.linked) {
            dmStatus(DM_READ_CLOCK_OFFSET_CFM, 0);
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_CLEAR_PARAM_CACHE_REQ});
        }
        dmStatus(DM_CLEAR_PARAM_CACHE_CFM, 0);
        EXPECT_EQ(cm()->dmLockHeld, 0);
        // The cache and the link slot are put back by hand, since the next row must meet only the
        // condition it sets itself.
        cmParamCacheFree(&cm()->dmSide.cache);
        slot.state = idle_s;
        slot.addr = BdAddr{};
    }
}

} // namespace

namespace {

// Covers a close and a release that overtake the ACL open. The CM must remember that an answer is
// still due, because a link opened after its search is gone would otherwise stay up with no owner.
TEST_F(CmSdc, AclOpenAnsweredAfterTheSearchWasReleasedIsClosedAgain)
{
    const uint32_t uuid = 0x1101;
    request(cmBuildSdcRfcSearchReq(hfpAppQueue, A, &uuid, 1, 2));
    sdp();
    openCfm(0);
    sdp();
    // Takes the cache refresh request off the queue, and the next line answers it, so the ACL open
    // is the only DM request seen after the close.
    dmTypes();
    dmStatus(DM_CLEAR_PARAM_CACHE_CFM, 0);
    searchCfm({0x50001});
    sdp();
    attrCfm(classList({0x1101}));
    sdp();
    attrCfm(protocolList(0x0004, 4));
    ASSERT_EQ(up().size(), 2u);
    request(cmBuildSdcCloseReq(hfpAppQueue));
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_ACL_OPEN_REQ});
    // The phone drops the SDP channel, and the search is released, before
    // the device manager answers the open.
    closeInd(0x13);
    // The requester had already asked for the close, so the drop with reason 0x13 counts as a
    // normal end: result 0 and cause 0xFF.
    expectCloseInd(0, 2, 0xFF, 0);
    request(cmBuildSdcReleaseReq(hfpAppQueue, A, 2));
    ASSERT_EQ(up().size(), 1u);
    EXPECT_TRUE(dmTypes().empty()); // nothing was held yet
    // The late answer reports a link that nobody waits for any more. It is closed straight away,
    // neither the profile nor SDP hears of it, and aclOpenAwaited returns to zero.
    dmAclOpenCfm(A, 1);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_ACL_CLOSE_REQ});
    EXPECT_TRUE(up().empty());
    EXPECT_TRUE(sdp().empty());
    EXPECT_EQ(cm()->sdcVar.aclOpenAwaited, 0);
}

} // namespace

namespace {

// Two searches in which the CM checks no records. In the first it forwards the requester's pattern
// and returns the raw handles; in the second it only opens the channel and leaves all reading to
// the requester.
TEST_F(CmSdc, OwnPatternAndSearchAllLeaveTheRecordsToTheRequester)
{
    // The request's own pattern: its handles come back as they are.
    const Bytes pattern = {0x35, 0x03, 0x19, 0x11, 0x0A};
    // The test sets no pattern length. The sequence header 35 03 already gives it, 2 + 3 = 5
    // bytes, and exactly those bytes must reach SDP.
    auto *withAttrs = (CmSdcSearchWithAttrsReq *)sched_zalloc(sizeof(CmSdcSearchWithAttrsReq));
    withAttrs->type = CM_SDC_SEARCH_WITH_ATTRS_REQ;
    withAttrs->queueId = hfpAppQueue;
    withAttrs->addr = A;
    withAttrs->list = heapCopy(pattern);
    request(withAttrs);
    sdp();
    openCfm(0);
    SdpReq s = one();
    EXPECT_EQ(s.bytes, pattern);
    searchCfm({0x60001, 0x60002});
    EXPECT_TRUE(sdp().empty()); // no record is examined
    std::vector<RigMsg> u = up();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), CM_SDC_ATTR_CFM);
    const auto *a = u[0].as<CmSdcAttrCfm>();
    // Both handles come back in a single attribute confirm, in place of the indication and confirm
    // pair of a UUID search.
    ASSERT_EQ(a->count, 2);
    EXPECT_EQ(a->handles[1], 0x60002u);
    EXPECT_EQ(a->result, 0);
    EXPECT_EQ(a->kind, 0);
    EXPECT_EQ(cm()->sdcVar.state, sdcAttr_s);
    request(cmBuildSdcCloseReq(hfpAppQueue));
    EXPECT_EQ(one().type, SDC_CLOSE_SEARCH_REQ);
    closeInd(0);
    expectCloseInd(0, 0xFF, 0xFF, 0);

    // Search-all: the open is confirmed and the requester reads what it wants.
    auto *all = (CmAddrReq *)sched_zalloc(sizeof(CmAddrReq));
    all->type = CM_SDC_SEARCH_ALL_REQ;
    all->queueId = hfpAppQueue;
    all->addr = A;
    request(all);
    EXPECT_EQ(one().type, SDC_OPEN_SEARCH_REQ);
    openCfm(0);
    EXPECT_TRUE(sdp().empty());
    u = up();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), CM_SDC_OPEN_SEARCH_CFM);
    // No search has run on this channel, so the handle is the requester's own choice; the read
    // needs nothing but the open channel.
    request(cmBuildSdcAttrReq(0x60001, 0x0009, 200));
    s = one();
    EXPECT_EQ(s.handle, 0x60001u);
    EXPECT_EQ(s.bytes, (Bytes{0x35, 0x03, 0x09, 0x00, 0x09}));
    attrCfm({}, 17);
    u = up();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), CM_SDC_RFC_SEARCH_IND);
    // The confirm carries the mapped result 37 and next to it the raw 17 from SDP.
    EXPECT_EQ(u[0].as<CmSdcRfcSearchInd>()->result, 37);
    EXPECT_EQ(u[0].as<CmSdcRfcSearchInd>()->sdcResult, 17);
    request(cmBuildSdcCloseReq(hfpAppQueue));
    EXPECT_EQ(one().type, SDC_CLOSE_SEARCH_REQ);
    closeInd(0);
    // A failed read does not fail the search: the channel stayed open, and the requested close
    // still reports result 0.
    expectCloseInd(0, 0xFF, 0xFF, 0);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

} // namespace
