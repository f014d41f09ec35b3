// The SDP server's machine through both SDP tasks, row by row: registry
// requests and their confirms, and a phone's channel from the connect
// indication through configuration, requests and writes to the disconnect.
#include <gtest/gtest.h>

#include "sdp_rig.h"
#include "stack/common/msg_block.h"
#include "stack/sdp/sdp_prim.h"
#include "stack/sdp/sds_server.h"
#include "test_root.h"

namespace {

using namespace sdptest;

const uint16_t kCid = 0x0041;
// ServiceSearchRequest for UUID16 0x1000, at most 5 records.
const Bytes kSearch = pdu(0x02, 0x0102, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x05, 0x00});
// Total count 1, count in this answer 1, handle 0 of the server's own record, then no
// continuation. The transaction id is that of kSearch.
const Bytes kFoundOwnRecord = pdu(0x03, 0x0102, {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
const Bytes kSerialRecord = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01};

class SdsChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root is made before the rig starts and let go after the rig has stopped, so it
        // covers the rig's whole run.
        root_ = std::make_unique<TestRoot>();
        ASSERT_TRUE(rig.start());
    }
    void TearDown() override
    {
        rig.stop();
        root_.reset();
    }
    // A phone's channel driven to open.
    void open_channel(uint16_t cid)
    {
        // A channel opens once both directions are configured: the peer's request accepted and our
        // own request confirmed. The empty option list names no MTU and is accepted as it stands.
        rig.connect_ind(phone(), cid, 5);
        rig.config_ind(cid, 6, {});
        rig.config_cfm(cid, 0);
        // Drops the answers of the set-up, so that a test counts just what follows.
        rig.down();
    }
    std::vector<Bytes> writes() { return SdpRig::writes(rig.down()); }
    void register_record(const Bytes &r)
    {
        // An empty record goes out as a null pointer with length 0. Otherwise the request carries
        // a copy, which the test does not free after sending.
        uint8_t *data = r.empty() ? nullptr : static_cast<uint8_t *>(memDup(r.data(), (uint32_t)r.size()));
        sdsSendRegisterReq(rig.requester(), data, (uint16_t)r.size());
        rig.run();
    }
    SdpRig rig;
    std::unique_ptr<TestRoot> root_;
};

TEST_F(SdsChannelTest, RegistryRows)
{
    struct Case {
        const char *what;
        bool add;
        Bytes record;
        uint32_t handle;
        uint32_t answeredHandle;
        uint16_t result;
    };
    // The rows share one registry and depend on their order. Two stores take 0x00010000 and
    // 0x00010001. A refused store answers with 0x00010002, the next handle, without using it up,
    // so the last row still gets it; the removed 0x00010000 is not given out again. The invalid
    // record starts with 0x0A, a 32-bit element, where a 16-bit attribute id (0x09) belongs.
    // Handle 0 is the server's own record and cannot be removed.
    const Case cases[] = {
        {"store", true, kSerialRecord, 0, 0x00010000, 0},
        {"store another", true, kSerialRecord, 0, 0x00010001, 0},
        {"invalid record", true, {0x0A, 0x00, 0x00, 0x00, 0x01, 0x08, 0x05}, 0, 0x00010002, 1},
        {"empty record", true, {}, 0, 0x00010002, 1},
        {"remove", false, {}, 0x00010000, 0x00010000, 0},
        {"remove again", false, {}, 0x00010000, 0x00010000, 1},
        {"remove own record", false, {}, 0, 0, 1},
        {"store after a removal", true, kSerialRecord, 0, 0x00010002, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.add) {
            register_record(c.record);
        } else {
            sdsSendUnregisterReq(rig.requester(), c.handle);
            rig.run();
        }
        // Refused or not, a request brings exactly one confirm and leaves the machine idle for the
        // next row.
        std::vector<Rec> up = rig.up();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].type(), c.add ? SDS_REGISTER_CFM : SDS_UNREGISTER_CFM);
        uint32_t handle = c.add ? up[0].as<SdsRegisterCfm>()->handle : up[0].as<SdsUnregisterCfm>()->handle;
        uint16_t result = c.add ? up[0].as<SdsRegisterCfm>()->result : up[0].as<SdsUnregisterCfm>()->result;
        EXPECT_EQ(handle, c.answeredHandle);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sdsRegistryState(), SDS_ST_IDLE);
    }
}

TEST_F(SdsChannelTest, AcceptAndConfigure)
{
    rig.connect_ind(phone(), kCid, 5);
    std::vector<Rec> down = rig.down();
    ASSERT_EQ(down.size(), 1u);
    auto *res = down[0].as<L2caConnectRes>();
    EXPECT_EQ(res->type, L2CA_CONNECT_RES);
    EXPECT_EQ(res->cid, kCid);
    EXPECT_EQ(res->identifier, 5);
    EXPECT_EQ(res->response, 0);
    // A second indication for the same CID is refused, no resources.
    rig.connect_ind(phone(), kCid, 6);
    down = rig.down();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].as<L2caConnectRes>()->response, 4);

    // Configuring: a request is not served yet.
    rig.data_in(kCid, kSearch);
    // The early request is dropped, not kept for later: when the channel opens below, the
    // configuration response is the only primitive sent.
    EXPECT_TRUE(rig.down().empty());
    // The peer's request answered, then our own with the server MTU.
    rig.config_ind(kCid, 7, {0x01, 0x02, 0x2F, 0x00});
    down = rig.down();
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].as<L2caConfigRes>()->result, 1);
    EXPECT_EQ(SdpRig::bytes(down[0].as<L2caConfigRes>()->options, down[0].as<L2caConfigRes>()->optionsLength),
              (Bytes{0x01, 0x02, 0x30, 0x00}));
    // The server's MTU of 48 differs from L2CAP's default of 672, so the request has to name it.
    EXPECT_EQ(down[1].as<L2caConfigReq>()->options, L2CA_OPT_MTU);
    EXPECT_EQ(down[1].as<L2caConfigReq>()->mtu, 48);
    // Our direction is settled now, but the peer's last request was answered with result 1, so the
    // channel stays closed to requests.
    rig.config_cfm(kCid, 0);
    rig.data_in(kCid, kSearch);
    EXPECT_TRUE(rig.down().empty());   // the peer's direction is not done
    // The peer asks again; our own request is not repeated.
    rig.config_ind(kCid, 8, {0x01, 0x02, 0x30, 0x00});
    down = rig.down();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].as<L2caConfigRes>()->result, 0);
    // Open: served, within the peer's MTU of 48.
    rig.data_in(kCid, kSearch, 3);
    std::vector<Bytes> w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], kFoundOwnRecord);
    // Once open, a configuration request is rejected without options.
    rig.config_ind(kCid, 9, {});
    down = rig.down();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].as<L2caConfigRes>()->result, 2);
    EXPECT_EQ(down[0].as<L2caConfigRes>()->optionsLength, 0);
}

TEST_F(SdsChannelTest, ServerMtuOfTheConnectionManager)
{
    // 672 is L2CAP's default MTU, so the configuration request that follows carries no MTU option.
    sdsSendConfigReq(672);
    rig.run();
    rig.connect_ind(phone(), kCid, 5);
    rig.config_ind(kCid, 6, {});
    // Filtered by type, because the connect response and the answer to the peer's configuration
    // are among the primitives too.
    std::vector<Rec> down = SdpRig::of_type(rig.down(), L2CA_CONFIG_REQ);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].as<L2caConfigReq>()->options, 0);
    // Below 48 is ignored.
    sdsSendConfigReq(47);
    rig.run();
    EXPECT_EQ(sdsServerMtu(), 672);
}

TEST_F(SdsChannelTest, ReleasingRows)
{
    // The flag open picks the state in which step runs: a fully open channel, or one just accepted
    // and not yet configured. The flag disconnect tells whether the server itself must ask for the
    // disconnect.
    struct Case {
        const char *what;
        bool open;
        void (*step)(SdpRig &rig);
        bool disconnect;
    };
    const Case cases[] = {
        {"own configuration refused", false, [](SdpRig &r) { r.config_cfm(kCid, 1); }, true},
        {"write failed", true,
         [](SdpRig &r) {
             r.data_in(kCid, kSearch);
             // The request before it put a write under way; a result other than 0 for that write
             // makes the server give up the channel.
             r.write_cfm(kCid, 0xAAAA);
         },
         true},
        {"peer's ErrorResponse with a code", true, [](SdpRig &r) { r.data_in(kCid, pdu(0x01, 1, {0x00, 0x03})); }, true},
        {"peer's ErrorResponse 0", true, [](SdpRig &r) { r.data_in(kCid, pdu(0x01, 1, {0x00, 0x00})); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open) {
            open_channel(kCid);
        } else {
            rig.connect_ind(phone(), kCid, 5);
            rig.down();
        }
        c.step(rig);
        EXPECT_EQ(SdpRig::of_type(rig.down(), L2CA_DISCONNECT_REQ).size(), c.disconnect ? 1u : 0u);
        // Posted in the last row as well, where the server asked for no disconnect. The connection
        // is released there too, since a CID still in use would be refused with response 4.
        rig.disconnect_cfm(kCid);
        // The connection is gone: its CID can be taken again.
        rig.connect_ind(phone(), kCid, 5);
        std::vector<Rec> down = rig.down();
        ASSERT_EQ(down.size(), 1u);
        EXPECT_EQ(down[0].as<L2caConnectRes>()->response, 0);
        // Releases the new connection from the peer's side, so that the next row finds kCid free.
        rig.disconnect_ind(kCid);
        down = rig.down();
        ASSERT_EQ(down.size(), 1u);
        EXPECT_EQ(down[0].type(), L2CA_DISCONNECT_RES);
    }
}

TEST_F(SdsChannelTest, ResponsesWaitForTheWriteBefore)
{
    open_channel(kCid);
    rig.data_in(kCid, kSearch);
    EXPECT_EQ(writes().size(), 1u);
    Bytes second = kSearch;
    // Bytes 1 and 2 hold the transaction id, so this makes it 0x0103 and tells the second response
    // from the first.
    second[2] = 0x03;
    rig.data_in(kCid, second);
    EXPECT_TRUE(writes().empty());
    // The confirm of the first write lets the held response go out.
    rig.write_cfm(kCid);
    std::vector<Bytes> w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(get_be16(w[0], 1), 0x0103);
    // With nothing waiting, the confirm just ends the write under way, so the next request is
    // answered at once.
    rig.write_cfm(kCid);
    EXPECT_TRUE(writes().empty());
    rig.data_in(kCid, kSearch);
    EXPECT_EQ(writes().size(), 1u);
    // The channel goes with its waiting response.
    rig.data_in(kCid, kSearch);
    // The write of the request before is unconfirmed, so a response is still held here. The
    // disconnect is answered all the same, without waiting for that write.
    rig.disconnect_ind(kCid);
    EXPECT_EQ(SdpRig::of_type(rig.down(), L2CA_DISCONNECT_RES).size(), 1u);
}

TEST_F(SdsChannelTest, PrimitivesForNobody)
{
    rig.config_ind(0x0077, 3, {0x01, 0x02, 0x30, 0x00});
    std::vector<Rec> down = rig.down();
    ASSERT_EQ(down.size(), 1u);
    // An indication for an unknown CID still gets its answer, with the peer's CID and identifier
    // in the disconnect response.
    EXPECT_EQ(down[0].as<L2caConfigRes>()->result, 3);
    rig.disconnect_ind(0x0077, 4);
    down = rig.down();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].as<L2caDisconnectRes>()->cid, 0x0077);
    EXPECT_EQ(down[0].as<L2caDisconnectRes>()->identifier, 4);
    // Data and confirms call for no answer, so for an unknown CID they pass without a trace.
    rig.data_in(0x0077, kSearch);
    rig.write_cfm(0x0077);
    rig.disconnect_cfm(0x0077);
    EXPECT_TRUE(rig.down().empty());
}

TEST_F(SdsChannelTest, ClientAndServerAtOnce)
{
    // Our client asks the phone while the phone asks our server.
    const uint16_t clientCid = 0x0040;
    rig.search(phone(), {0x35, 0x03, 0x19, 0x11, 0x1F}, 5);
    rig.connect_cfm(phone(), clientCid, 0);
    // The client channel is still unconfigured at this point. The helper also drops the client's
    // own primitives sent so far.
    open_channel(kCid);
    rig.config_ind(clientCid, 1, {});
    rig.config_cfm(clientCid, 0);
    std::vector<Rec> down = rig.down();
    ASSERT_EQ(SdpRig::writes(down).size(), 1u);
    EXPECT_EQ(SdpRig::of_type(down, L2CA_DATAWRITE_REQ)[0].as<L2caDataWriteReq>()->cid, clientCid);
    rig.write_cfm(clientCid);
    rig.data_in(kCid, kSearch);
    down = rig.down();
    ASSERT_EQ(SdpRig::of_type(down, L2CA_DATAWRITE_REQ).size(), 1u);
    EXPECT_EQ(SdpRig::of_type(down, L2CA_DATAWRITE_REQ)[0].as<L2caDataWriteReq>()->cid, kCid);
    // The phone's answer to our transaction 1: one record, handle 0x00010003, no continuation. The
    // client then disconnects its own channel and leaves kCid alone.
    rig.data_in(clientCid, pdu(0x03, 1, {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00}));
    EXPECT_EQ(SdpRig::of_type(rig.down(), L2CA_DISCONNECT_REQ)[0].as<L2caDisconnectReq>()->cid, clientCid);
    rig.disconnect_cfm(clientCid);
    std::vector<Rec> up = rig.up();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<SdcServiceSearchCfm>()->count, 1);
    // The server's channel is still served.
    rig.write_cfm(kCid);
    // The write before had to be confirmed first, or this response would be held back.
    rig.data_in(kCid, kSearch);
    EXPECT_EQ(writes().size(), 1u);
}

} // namespace
