// SPP socket bridge with real clients on /dev/socket/hux_spp.
#include "sockets_fixture.h"
#include "core/text_utils.h"

namespace {

BdAddr parse(const char *t)
{
    BdAddr a{};
    str_to_addr(&a, t);
    return a;
}

bool same(const BdAddr &a, const BdAddr &b)
{
    return a.nap == b.nap && a.uap == b.uap && a.lap == b.lap;
}

class SppBridgeTest : public SocketsTest {
protected:
    void SetUp() override
    {
        SocketsTest::SetUp();
        // Puts back 3 rounds of 1000 ms before each test, because one test below shortens the wait
        // to 2 rounds of 10 ms.
        spp_bridge_set_instance_wait(3, 1000);
    }
    std::string path() const { return at("/dev/socket/hux_spp"); }
    SppAppFake &app() { return SppAppFake::get(); }

    // A client bound to `addr` whose SPP instance came up as `instance`.
    void bind(SocketClient &c, const char *addr, int instance, size_t connectsBefore)
    {
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(addr));
        // The connect call shows that the bridge has read the address and given it a slot.
        // Reporting the instance earlier could find no client for that address. connectsBefore is
        // the number of connects already recorded, so the wait is for one more.
        ASSERT_TRUE(app().waitFor("connect", connectsBefore + 1));
        BdAddr a = parse(addr);
        sokcet_on_spp_connected(instance, &a);
    }
};

TEST_F(SppBridgeTest, AddressInTwoChunksThenDataBothWays)
{
    SocketClient c(path());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("0011"));
    // Waiting until the first chunk is taken keeps the two sends from being merged into one read,
    // which would not test an address put together from parts.
    ASSERT_TRUE(eventually([&] { return c.allRead(); }));
    EXPECT_EQ(app().count("connect"), 0u); // 4 of 12 characters
    ASSERT_TRUE(c.send("22AABBCC"));
    ASSERT_TRUE(app().waitFor("connect", 1));
    auto calls = app().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(same(calls[0].addr, parse("001122AABBCC")));
    // The fixture set this to 2, so 0 shows that the bridge client's connect changed it.
    EXPECT_EQ(g_sppUser, 0);
    EXPECT_TRUE(LogLines::contains("spp_socket connect succeed,addr is:001122AABBCC"));

    BdAddr a = parse("001122AABBCC");
    // The report is matched to the client by address; from here on its data carries instance 1 in
    // both directions.
    sokcet_on_spp_connected(1, &a);
    ASSERT_TRUE(c.send("hello"));
    ASSERT_TRUE(app().waitFor("send", 1));
    calls = app().calls();
    EXPECT_EQ(calls.back().index, 1);
    EXPECT_EQ(calls.back().data, "hello");

    socket_on_spp_data(1, (const uint8_t *)"world", 5);
    EXPECT_EQ(c.readN(5), "world");
    socket_on_spp_data(2, (const uint8_t *)"other", 5); // no slot with instance 2
    EXPECT_TRUE(c.quiet(50));
}

TEST_F(SppBridgeTest, DataWaitsForTheInstanceThenGoes)
{
    SocketClient c(path());
    ASSERT_TRUE(c.send("001122AABBCC"));
    ASSERT_TRUE(app().waitFor("connect", 1));
    ASSERT_TRUE(c.send("early"));
    // The bridge has taken the bytes before the instance exists.
    ASSERT_TRUE(eventually([&] { return c.allRead(); }));
    // The instance wait is up to 3 s, so the bytes are still held here and have been neither sent
    // nor dropped.
    EXPECT_EQ(app().count("send"), 0u);
    BdAddr a = parse("001122AABBCC");
    sokcet_on_spp_connected(0, &a);
    ASSERT_TRUE(app().waitFor("send", 1));
    EXPECT_EQ(app().calls().back().data, "early");
    // Instance 0 is a valid one and must not be mistaken for "no instance yet".
    EXPECT_EQ(app().calls().back().index, 0);
}

TEST_F(SppBridgeTest, DataWithoutInstanceIsDroppedAfterABoundedWait)
{
    // Two rounds of 10 ms let the data run out of time after about 20 ms instead of 3 s.
    spp_bridge_set_instance_wait(2, 10);
    SocketClient c(path());
    ASSERT_TRUE(c.send("001122AABBCC"));
    ASSERT_TRUE(app().waitFor("connect", 1));
    ASSERT_TRUE(c.send("lost"));
    ASSERT_TRUE(eventually([] { return LogLines::contains("no spp instance, 4 bytes dropped"); }));
    // Other clients are served meanwhile and afterwards.
    SocketClient d(path());
    ASSERT_TRUE(d.send("00112233DDEE"));
    EXPECT_TRUE(app().waitFor("connect", 2));
    EXPECT_EQ(app().count("send"), 0u);
}

TEST_F(SppBridgeTest, SameAddressTakesOverTheBoundSlot)
{
    SocketClient a(path());
    bind(a, "001122AABBCC", 2, 0);
    SocketClient b(path());
    ASSERT_TRUE(b.send("001122AABBCC"));
    // The older client is closed in favour of the newer one with the same address.
    EXPECT_TRUE(a.waitEof());
    EXPECT_TRUE(eventually([] { return LogLines::contains("spp Connected 001122AABBCC"); }));
    EXPECT_EQ(app().count("connect"), 1u); // the instance is taken over, not connected again
    EXPECT_EQ(app().count("disconnect"), 0u);
    ASSERT_TRUE(b.send("x"));
    ASSERT_TRUE(app().waitFor("send", 1));
    // The new client sends on instance 2, which was reported while the first client held the slot.
    EXPECT_EQ(app().calls().back().index, 2);
    socket_on_spp_data(2, (const uint8_t *)"y", 1);
    EXPECT_EQ(b.readN(1), "y");
}

TEST_F(SppBridgeTest, TakeoverBeforeTheInstanceConnectsAgain)
{
    SocketClient a(path());
    ASSERT_TRUE(a.send("001122AABBCC"));
    ASSERT_TRUE(app().waitFor("connect", 1));
    SocketClient b(path());
    ASSERT_TRUE(b.send("001122AABBCC"));
    EXPECT_TRUE(a.waitEof());
    // Unlike the takeover of a bound slot, there is no instance to inherit yet, so the bridge has
    // to ask for the connection a second time.
    EXPECT_TRUE(app().waitFor("connect", 2));
}

TEST_F(SppBridgeTest, EleventhClientIsClosedAndTheOthersServed)
{
    std::vector<std::unique_ptr<SocketClient>> cs;
    // A client takes a slot as soon as it connects, before it sends an address, so these silent
    // clients are enough to fill the bridge.
    for (int i = 0; i < SPP_BRIDGE_SLOTS; i++) {
        cs.emplace_back(new SocketClient(path()));
        ASSERT_TRUE(cs.back()->ok());
    }
    SocketClient eleventh(path());
    ASSERT_TRUE(eleventh.ok());
    EXPECT_TRUE(eleventh.waitEof());
    EXPECT_TRUE(LogLines::contains("spp_socket error:all clients are connected"));
    for (int i = 0; i < SPP_BRIDGE_SLOTS; i++) {
        char addr[13];
        // Each client needs its own address, since an equal one would take over a slot. For i = 3
        // this gives 000000000003, 12 characters plus the terminator.
        snprintf(addr, sizeof addr, "0000000000%02X", i);
        ASSERT_TRUE(cs[(size_t)i]->send(addr));
    }
    EXPECT_TRUE(app().waitFor("connect", SPP_BRIDGE_SLOTS));
    // A freed slot takes a new client again.
    const int closedBefore = LogLines::count("socket error,close");
    cs[3]->closeNow();
    // The slot is free only once the bridge has noticed the close; a client connecting sooner
    // could be turned away as one too many. Counting from closedBefore leaves out closes logged
    // earlier.
    ASSERT_TRUE(eventually([&] { return LogLines::count("socket error,close") == closedBefore + 1; }));
    SocketClient late(path());
    // The address ends in FF, which none of the clients above used, so this is a new connect and
    // not a takeover.
    ASSERT_TRUE(late.send("0000000000FF"));
    EXPECT_TRUE(app().waitFor("connect", SPP_BRIDGE_SLOTS + 1));
}

TEST_F(SppBridgeTest, ClientThatLeavesFreesSlotAndConnection)
{
    SocketClient c(path());
    bind(c, "001122AABBCC", 1, 0);
    c.closeNow();
    // When the client leaves, the bridge itself gives up the phone connection, using the instance
    // bound to that client.
    ASSERT_TRUE(app().waitFor("disconnect", 1));
    EXPECT_EQ(app().calls().back().index, 1);
    socket_on_spp_data(1, (const uint8_t *)"z", 1); // no client any more: nothing happens
    LogLines::clear();
    BdAddr a = parse("001122AABBCC");
    sokcet_on_spp_connected(1, &a);
    // The slot no longer holds the address, so a late report for it finds no client.
    EXPECT_TRUE(LogLines::contains("spp connected with no socket"));
}

TEST_F(SppBridgeTest, SppDisconnectClosesTheClient)
{
    SocketClient c(path());
    bind(c, "001122AABBCC", 0, 0);
    socket_on_spp_disconnected(0);
    EXPECT_TRUE(c.waitEof());
    EXPECT_TRUE(LogLines::contains("spp disconnected 0 So close socket"));
    EXPECT_EQ(app().count("disconnect"), 0u); // the phone side is already gone
    // The first report freed the slot, so a repeated one finds nothing to close and is just
    // logged.
    socket_on_spp_disconnected(0);
    EXPECT_TRUE(LogLines::contains("uninited spp disconnected 0"));
}

TEST_F(SppBridgeTest, InvalidAddressClosesTheClient)
{
    // Both strings have exactly 12 characters, so the bridge has a full address to judge and does
    // not wait for more. The first ends in a character that is not a hex digit, the second
    // contains colons.
    const char *bad[] = {"00112233445G", "0011:2233:44"};
    for (const char *b : bad) {
        SocketClient c(path());
        ASSERT_TRUE(c.send(b));
        EXPECT_TRUE(c.waitEof()) << b;
    }
    EXPECT_TRUE(LogLines::contains("spp error addr:00112233445G"));
    EXPECT_EQ(app().count("connect"), 0u);
}

} // namespace
