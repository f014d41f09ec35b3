// Both SDP tasks over the real L2CAP on the L2CAP rig (recording device
// manager, test clock): a phone's channel to our server and our client's
// channel to the phone's server, on one ACL, from the signalling commands to
// the SDP PDUs in the ACL packets.
#include "l2cap/l2cap_rig.h"

#include <cstring>

#include "core/task_table.h"
#include "l2cap/l2cap_test_table.h"
#include "stack/dm/dm_prim.h"
#include "stack/sdp/sdp_prim.h"
#include "stack/sdp/sdp_task.h"

namespace l2test {
namespace {

const BdAddr kPhone = addr(0x333333);
constexpr uint16_t kHandle = 1;
// The phone's ends of the two channels. Frames are told apart by these: 0x0070 receives our
// server's responses, 0x0071 our client's requests.
constexpr uint16_t kPhoneServerCid = 0x0071;
constexpr uint16_t kPhoneClientCid = 0x0070;

// L2CAP and SDP run as the real tasks. Collecting tasks take the place of the device manager and
// of the connection manager, whose queue is the requester for our client.
void sdp_table(uint16_t instance)
{
    sched_register_task(&dmQueue, nullptr, nullptr, collect_task, instance);
    sched_register_task(&dmAclQueue, nullptr, nullptr, collect_task, instance);
    sched_register_task(&l2capQueue, l2capTaskDeinit, l2capTaskInit, l2capTaskHandler, instance);
    sched_register_task(&l2capRouterQueue, l2capRouterDeinit, l2capRouterInit, l2capRouterHandler, instance);
    sched_register_task(&l2capDmQueue, l2capDmTaskDeinit, nullptr, l2capDmTaskHandler, instance);
    sched_register_task(&cmQueue, nullptr, nullptr, collect_task, instance);
    sched_register_task(&sdpL2capQueue, sdpL2capTaskDeinit, nullptr, sdpL2capTaskHandler, instance);
    sched_register_task(&sdpQueue, sdpTaskDeinit, sdpTaskInit, sdpTaskHandler, instance);
}

// SDP numbers are big-endian, unlike the L2CAP fields around them: transaction 0x0033 with 9
// parameter bytes starts 03 00 33 00 09.
Bytes sdp_pdu(uint8_t id, uint16_t tid, const Bytes &params)
{
    Bytes p{id, (uint8_t)(tid >> 8), (uint8_t)tid, (uint8_t)(params.size() >> 8), (uint8_t)params.size()};
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two little-endian words, the start of most signalling commands used here: PSM and CID, two CIDs,
// or a CID and zero flags. cids(1, 0x0070) is 01 00 70 00.
Bytes cids(uint16_t a, uint16_t b)
{
    Bytes d;
    put16(d, a);
    put16(d, b);
    return d;
}

class SdpOverL2cap : public L2capTest {
protected:
    SchedTableFn task_table() const override { return sdp_table; }
    void SetUp() override
    {
        L2capTest::SetUp();
        // Enough controller buffers for every packet of a test: none completes.
        dm_ready(256, 32);
        incoming_link(kPhone, kHandle);
        // Drops what bringing up the link recorded, so that a test sees only what it causes
        // itself.
        user();
        dm();
        fragments();
    }
    // The data frames sent to a CID of the phone.
    std::vector<Bytes> data_to(const std::vector<Fragment> &frags, uint16_t cid)
    {
        std::vector<Bytes> out;
        // Bytes 0-1 are the L2CAP length, 2-3 the destination CID, and the rest is the SDP PDU.
        // This takes every fragment as the start of a frame, so it suits PDUs that fit in one
        // packet.
        for (const Fragment &f : frags)
            if (f.bytes.size() >= 4 && get16(f.bytes, 2) == cid)
                out.push_back(Bytes(f.bytes.begin() + 4, f.bytes.end()));
        return out;
    }
    // The result points into the given vector. It must be a named one, and the pointer is dead
    // once that vector is assigned again.
    const Command *find(const std::vector<Command> &cmds, uint8_t code)
    {
        for (const Command &c : cmds)
            if (c.code == code)
                return &c;
        return nullptr;
    }
    // The phone opens PSM 1 and both directions are configured; our CID.
    uint16_t phone_opens_server()
    {
        // Code 2 is a connection request, here with identifier 5, for PSM 1 and with the phone's
        // own CID.
        signal_in(kHandle, command(2, 5, cids(1, kPhoneClientCid)));
        std::vector<Command> cmds = commands();
        EXPECT_EQ(cmds.size(), 1u);
        if (cmds.empty())
            return 0;
        // A connection response holds our CID at 0, the phone's at 2 and the result at 4.
        uint16_t cid = get16(cmds[0].data, 0);
        EXPECT_EQ(get16(cmds[0].data, 4), 1);   // pending first
        dm();
        // L2CAP waits for the device manager's access decision; granting it brings the final
        // response with result 0.
        grant_access(kPhone, cid);
        cmds = commands();
        const Command *rsp = find(cmds, 3);
        EXPECT_NE(rsp, nullptr);
        if (rsp) {
            EXPECT_EQ(get16(rsp->data, 4), 0);
        }
        // The phone's request with MTU 48, then ours with the server MTU.
        Bytes cfg = cids(cid, 0);
        // MTU option: type 1, length 2, value 0x0030 = 48.
        cfg.insert(cfg.end(), {0x01, 0x02, 0x30, 0x00});
        signal_in(kHandle, command(4, 6, cfg));
        cmds = commands();
        // Code 5 answers the phone's request and code 4 is our own. Both come in one batch, so
        // they are looked up by code and not by position.
        const Command *answer = find(cmds, 5);
        const Command *ours = find(cmds, 4);
        EXPECT_NE(answer, nullptr);
        EXPECT_NE(ours, nullptr);
        if (!answer || !ours)
            return 0;
        EXPECT_EQ(answer->identifier, 6);
        EXPECT_EQ(get16(answer->data, 4), 0);
        // The phone's CID 0x0070, no flags, and the MTU option with 48.
        EXPECT_EQ(ours->data, (Bytes{0x70, 0x00, 0x00, 0x00, 0x01, 0x02, 0x30, 0x00}));
        // The answer must repeat the identifier of our request. Source CID, flags 0 and result 0
        // accept it, which completes the second direction and opens the channel.
        signal_in(kHandle, command(5, ours->identifier, cat(cids(cid, 0), {0x00, 0x00})));
        return cid;
    }
    // 0x2000 sets the packet boundary bits above the 12-bit handle to 2, the first packet of an
    // L2CAP frame.
    void phone_sends(uint16_t cid, const Bytes &sdp) { acl_in((uint16_t)(kHandle | 0x2000), frame(cid, sdp)); }
};

TEST_F(SdpOverL2cap, PhoneSearchesOurServer)
{
    uint16_t cid = phone_opens_server();
    ASSERT_NE(cid, 0);
    // The pattern is a sequence with UUID 0x1000, followed by at most 5 handles and no
    // continuation state.
    phone_sends(cid, sdp_pdu(0x02, 0x0033, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x05, 0x00}));
    std::vector<Bytes> rsp = data_to(fragments(), kPhoneClientCid);
    ASSERT_EQ(rsp.size(), 1u);
    // Total 1, 1 in this PDU, the handle 0x00000000, and a zero continuation length: 2 + 2 + 4 + 1
    // = 9 parameter bytes.
    EXPECT_EQ(rsp[0], sdp_pdu(0x03, 0x0033, {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The phone closes: answered, the channel gone.
    signal_in(kHandle, command(6, 9, cids(cid, kPhoneClientCid)));
    const Command *gone = nullptr;
    std::vector<Command> cmds = commands();
    gone = find(cmds, 7);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->data, cids(cid, kPhoneClientCid));
}

// Interleaves the two channels step by step: the server has to answer while our client's channel
// is still being configured, and has to keep its channel when the client's is closed.
TEST_F(SdpOverL2cap, BothClientsAtOnceOnOneAcl)
{
    uint16_t serverCid = phone_opens_server();
    ASSERT_NE(serverCid, 0);

    // Our client asks the phone for the hands-free gateway records.
    uint8_t *pattern = static_cast<uint8_t *>(sched_alloc(5));
    const uint8_t hfg[5] = {0x35, 0x03, 0x19, 0x11, 0x1F};
    memcpy(pattern, hfg, 5);
    // The request hands the pattern buffer over to the SDP task, so the test does not free it.
    sdcSendServiceSearchReq(cmQueue, &kPhone, 5, pattern, 10);
    run();
    std::vector<Rec> acc = of_type(dm(), DM_SM_ACCESS_REQ);
    ASSERT_EQ(acc.size(), 1u);
    // The access request carries our new CID in its context, and the grant has to name that
    // channel.
    uint16_t clientCid = (uint16_t)acc[0].as<DmSmAccessReq>()->context[1];
    grant_access(kPhone, clientCid);
    std::vector<Command> cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].code, 2);
    EXPECT_EQ(cmds[0].data, cids(1, clientCid));
    // The phone's CID, ours, then result 0 and status 0.
    signal_in(kHandle, command(3, cmds[0].identifier, cat(cids(kPhoneServerCid, clientCid), {0, 0, 0, 0})));
    cmds = commands();
    const Command *ours = find(cmds, 4);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->data, (Bytes{0x71, 0x00, 0x00, 0x00, 0x01, 0x02, 0x30, 0x00}));

    // Meanwhile the phone asks our server.
    phone_sends(serverCid, sdp_pdu(0x02, 0x0034, {0x35, 0x03, 0x19, 0x01, 0x00, 0x00, 0x05, 0x00}));
    std::vector<Bytes> toPhoneClient = data_to(fragments(), kPhoneClientCid);
    ASSERT_EQ(toPhoneClient.size(), 1u);
    // No record holds UUID 0x0100, so both counts are 0 and no handle follows. It is still a
    // search response and not an error.
    EXPECT_EQ(toPhoneClient[0], sdp_pdu(0x03, 0x0034, {0x00, 0x00, 0x00, 0x00, 0x00}));

    // The client's search goes out only after both directions are configured: the phone accepts
    // our request here, and then sends its own without options.
    signal_in(kHandle, command(5, ours->identifier, cat(cids(clientCid, 0), {0x00, 0x00})));
    signal_in(kHandle, command(4, 0x40, cids(clientCid, 0)));
    std::vector<Fragment> frags = fragments();
    std::vector<Bytes> req = data_to(frags, kPhoneServerCid);
    ASSERT_EQ(req.size(), 1u);
    // The search that waited for the channel: first transaction id 1, the pattern unchanged, and
    // the limit 10 as 00 0A.
    EXPECT_EQ(req[0], sdp_pdu(0x02, 1, {0x35, 0x03, 0x19, 0x11, 0x1F, 0x00, 0x0A, 0x00}));

    acl_in((uint16_t)(kHandle | 0x2000),
           frame(clientCid, sdp_pdu(0x03, 1, {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00})));
    cmds = commands();
    // A zero continuation length ends the search, so the client asks to close the channel at once.
    const Command *bye = find(cmds, 6);
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->data, cids(kPhoneServerCid, clientCid));
    // The result is already in, but the confirm is held back until the phone has answered the
    // disconnection.
    EXPECT_TRUE(of_type(user(), SDC_SERVICE_SEARCH_CFM).empty());
    signal_in(kHandle, command(7, bye->identifier, cids(kPhoneServerCid, clientCid)));
    std::vector<Rec> cfm = of_type(user(), SDC_SERVICE_SEARCH_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    auto *c = cfm[0].as<SdcServiceSearchCfm>();
    EXPECT_EQ(c->result, 0);
    EXPECT_EQ(c->count, 1);
    // The handles are passed up as the big-endian bytes of the PDU, so length is 4 for a count of
    // 1.
    EXPECT_EQ(Bytes(c->handles, c->handles + c->length), (Bytes{0x00, 0x01, 0x00, 0x02}));

    // The server's channel is still there.
    phone_sends(serverCid, sdp_pdu(0x02, 0x0035, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x05, 0x00}));
    // Closing the client's channel on the same ACL must not take the server's with it.
    EXPECT_EQ(data_to(fragments(), kPhoneClientCid).size(), 1u);
}

} // namespace
} // namespace l2test

namespace l2test {
namespace {

// A phone offering an MTU below 48 is told 48 and served once it takes it.
TEST_F(SdpOverL2cap, PeerMtuBelow48IsAnswered48)
{
    signal_in(kHandle, command(2, 5, cids(1, kPhoneClientCid)));
    uint16_t cid = get16(commands()[0].data, 0);
    dm();
    grant_access(kPhone, cid);
    commands();
    // Offers 0x0028 = 40, below 48, the smallest MTU L2CAP allows on such a channel.
    signal_in(kHandle, command(4, 6, cat(cids(cid, 0), {0x01, 0x02, 0x28, 0x00})));
    std::vector<Command> cmds = commands();
    const Command *answer = find(cmds, 5);
    const Command *ours = find(cmds, 4);
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(ours, nullptr);
    // Result 1 refuses the value and the option behind it names 48 as acceptable. The channel
    // stays, so the phone can ask again.
    EXPECT_EQ(answer->data, (Bytes{0x70, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x02, 0x30, 0x00}));
    // Accepts our direction only; the phone's is still open after the refusal.
    signal_in(kHandle, command(5, ours->identifier, cat(cids(cid, 0), {0x00, 0x00})));
    // Not open yet: nothing is answered.
    acl_in((uint16_t)(kHandle | 0x2000), frame(cid, sdp_pdu(0x02, 1, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x05, 0x00})));
    EXPECT_TRUE(data_to(fragments(), kPhoneClientCid).empty());
    // The second attempt is a new request with its own identifier, 7.
    signal_in(kHandle, command(4, 7, cat(cids(cid, 0), {0x01, 0x02, 0x30, 0x00})));
    cmds = commands();
    answer = find(cmds, 5);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(get16(answer->data, 4), 0);
    // Our own request went once, with the first answer.
    EXPECT_EQ(find(cmds, 4), nullptr);
    acl_in((uint16_t)(kHandle | 0x2000), frame(cid, sdp_pdu(0x02, 2, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x05, 0x00})));
    std::vector<Bytes> rsp = data_to(fragments(), kPhoneClientCid);
    ASSERT_EQ(rsp.size(), 1u);
    // Only transaction 2 is answered. The search sent before the channel opened was dropped, not
    // kept for later.
    EXPECT_EQ(rsp[0], sdp_pdu(0x03, 2, {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

} // namespace
} // namespace l2test
