// HCI event decoder: record layouts, byte-exact decodes, counts cut to the
// bytes received, and the Command Status rule.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app_doubles.h"
#include "drivers/scheduler/sched.h"
#include "stack/hci/hci_event_decoder.h"

namespace {

// Feeds hand-built HCI events to hciDecodeEvent and checks the records that come back. ev() puts
// code and length in front of the parameters, and Rec holds the decoded event for the length of a
// scope and frees it. Decoding follows format strings while the tests read the result through C++
// structs, so the first test compares the two layouts; the field checks after it depend on that
// agreement. The rest cover input that is short, overlong or miscounted, and a Command Status
// whose outcome depends on the hands-free state.
typedef std::vector<uint8_t> Bytes;

// Owns one decoded event. The pointer is null when decoding yields nothing, so tests check it
// before reading fields. A Rec must not be copied, as both copies would free the same event.
struct Rec {
    void *p;
    explicit Rec(const Bytes &ev) : p(hciDecodeEvent(ev.data(), (uint32_t)ev.size())) {}
    ~Rec() { hciFreeEvent(p); }
    template <class T> T *as() const { return static_cast<T *>(p); }
};

// The length is stored in one byte, so at most 255 parameter bytes can be described truthfully.
Bytes ev(uint8_t code, const Bytes &params)
{
    Bytes b{code, (uint8_t)params.size()};
    b.reserve(b.size() + params.size());
    for (uint8_t x : params)
        b.push_back(x);
    return b;
}

// Adds the padding that sizeof counts at the end of a struct but a format does not: a size of 13
// at alignment 4 gives (13 + 3) / 4 * 4 = 16.
uint32_t rounded(const char *fmt, uint32_t start, uint32_t align)
{
    uint32_t n = hciFormatMemSize(fmt, start);
    return (n + align - 1) / align * align;
}

TEST(HciDecoder, RecordLayoutsMatchTheirFormats)
{
    // One row pairs an event code with the struct its record is read through. A field added to a
    // struct without its format, or the reverse, shows up here as a size difference.
    struct L {
        uint8_t code;
        size_t size;
        size_t align;
    };
    const L layouts[] = {
        {0x01, sizeof(HciEvStatus), alignof(HciEvStatus)},
        {0x03, sizeof(HciEvConnComplete), alignof(HciEvConnComplete)},
        {0x04, sizeof(HciEvConnRequest), alignof(HciEvConnRequest)},
        {0x05, sizeof(HciEvDisconnComplete), alignof(HciEvDisconnComplete)},
        {0x06, sizeof(HciEvStatusHandle), alignof(HciEvStatusHandle)},
        {0x08, sizeof(HciEvEncryptionChange), alignof(HciEvEncryptionChange)},
        {0x0A, sizeof(HciEvMasterLinkKeyComplete), alignof(HciEvMasterLinkKeyComplete)},
        {0x0B, sizeof(HciEvRemoteFeatures), alignof(HciEvRemoteFeatures)},
        {0x0C, sizeof(HciEvRemoteVersion), alignof(HciEvRemoteVersion)},
        {0x0D, sizeof(HciEvQosSetupComplete), alignof(HciEvQosSetupComplete)},
        {0x0F, sizeof(HciEvCommandStatus), alignof(HciEvCommandStatus)},
        {0x10, sizeof(HciEvHardwareError), alignof(HciEvHardwareError)},
        {0x11, sizeof(HciEvHandle), alignof(HciEvHandle)},
        {0x12, sizeof(HciEvRoleChange), alignof(HciEvRoleChange)},
        {0x14, sizeof(HciEvModeChange), alignof(HciEvModeChange)},
        {0x16, sizeof(HciEvAddr), alignof(HciEvAddr)},
        {0x18, sizeof(HciEvLinkKeyNotification), alignof(HciEvLinkKeyNotification)},
        {0x1A, sizeof(HciEvDataBufferOverflow), alignof(HciEvDataBufferOverflow)},
        {0x1B, sizeof(HciEvMaxSlotsChange), alignof(HciEvMaxSlotsChange)},
        {0x1C, sizeof(HciEvClockOffset), alignof(HciEvClockOffset)},
        {0x1D, sizeof(HciEvPacketTypeChanged), alignof(HciEvPacketTypeChanged)},
        {0x1F, sizeof(HciEvAddrMode), alignof(HciEvAddrMode)},
        {0x21, sizeof(HciEvFlowSpecComplete), alignof(HciEvFlowSpecComplete)},
        {0x23, sizeof(HciEvRemoteExtFeatures), alignof(HciEvRemoteExtFeatures)},
        {0x2C, sizeof(HciEvSyncConnComplete), alignof(HciEvSyncConnComplete)},
        {0x2D, sizeof(HciEvSyncConnChanged), alignof(HciEvSyncConnChanged)},
        {0x2E, sizeof(HciEvSniffSubrating), alignof(HciEvSniffSubrating)},
        {0x32, sizeof(HciEvIoCapResponse), alignof(HciEvIoCapResponse)},
        {0x33, sizeof(HciEvUserConfirmRequest), alignof(HciEvUserConfirmRequest)},
        {0x36, sizeof(HciEvSimplePairingComplete), alignof(HciEvSimplePairingComplete)},
        {0x38, sizeof(HciEvLinkSupervisionTimeout), alignof(HciEvLinkSupervisionTimeout)},
        {0x3B, sizeof(HciEvUserPasskeyNotification), alignof(HciEvUserPasskeyNotification)},
        {0x3C, sizeof(HciEvKeypressNotification), alignof(HciEvKeypressNotification)},
        {0x3D, sizeof(HciEvRemoteHostFeatures), alignof(HciEvRemoteHostFeatures)},
    };
    for (const L &l : layouts) {
        const char *fmt = hciEventFormat(l.code);
        // Has to stop the test: the next line passes the format on to be measured.
        ASSERT_NE(fmt, nullptr) << std::hex << (int)l.code;
        // Measuring starts at offset 2, since the code and length bytes come first in the record
        // and affect the alignment of what follows.
        EXPECT_EQ(rounded(fmt, 2, (uint32_t)l.align), l.size) << std::hex << (int)l.code;
    }
    struct R {
        uint16_t op;
        size_t size;
        size_t align;
    };
    // Return records are looked up by opcode and measured from offset 0: the opcode and status
    // belong to the Command Complete record, not to these.
    const R rets[] = {
        {0x0420, sizeof(HciRetLmpHandle), alignof(HciRetLmpHandle)},
        {0x0809, sizeof(HciRetRole), alignof(HciRetRole)},
        {0x0C2D, sizeof(HciRetTxPower), alignof(HciRetTxPower)},
        {0x0C36, sizeof(HciRetHandleU16), alignof(HciRetHandleU16)},
        {0x0C57, sizeof(HciRetLocalOob), alignof(HciRetLocalOob)},
        {0x1001, sizeof(HciRetLocalVersion), alignof(HciRetLocalVersion)},
        {0x1004, sizeof(HciRetExtFeatures), alignof(HciRetExtFeatures)},
        {0x1005, sizeof(HciRetBufferSize), alignof(HciRetBufferSize)},
        {0x1009, sizeof(HciRetAddr), alignof(HciRetAddr)},
        {0x1406, sizeof(HciRetAfhMap), alignof(HciRetAfhMap)},
        {0x1407, sizeof(HciRetClock), alignof(HciRetClock)},
    };
    for (const R &r : rets)
        EXPECT_EQ(rounded(hciReturnFormat(r.op), 0, (uint32_t)r.align), r.size) << std::hex << r.op;
}

TEST(HciDecoder, ConnectionCompleteAndCommandCompleteDecodeByteExactly)
{
    Rec cc(ev(0x03, {0x00, 0x0B, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x01, 0x00}));
    ASSERT_NE(cc.p, nullptr);
    HciEvConnComplete *c = cc.as<HciEvConnComplete>();
    EXPECT_EQ(c->code, 0x03);
    EXPECT_EQ(c->len, 11);
    EXPECT_EQ(c->handle, 0x000B);
    // The address arrives lowest byte first: 12 34 56 becomes lap 0x563412, 78 is the uap, and 9A
    // BC becomes nap 0xBC9A.
    EXPECT_EQ(c->addr.lap, 0x563412u);
    EXPECT_EQ(c->addr.uap, 0x78);
    EXPECT_EQ(c->addr.nap, 0xBC9A);
    EXPECT_EQ(c->linkType, 1);

    // The parameters are a packet count of 1, opcode 0x1001 and status 0; the return record begins
    // after them.
    Rec ver(ev(0x0E, {0x01, 0x01, 0x10, 0x00, 0x06, 0x0A, 0x00, 0x0A, 0x5D, 0x00, 0x61, 0x87}));
    HciEvCommandComplete *v = ver.as<HciEvCommandComplete>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->opcode, 0x1001);
    EXPECT_EQ(v->status, 0);
    HciRetLocalVersion *lv = static_cast<HciRetLocalVersion *>(v->ret);
    ASSERT_NE(lv, nullptr);
    EXPECT_EQ(lv->hciVersion, 6);
    EXPECT_EQ(lv->hciRevision, 0x000A);
    EXPECT_EQ(lv->lmpVersion, 10);
    EXPECT_EQ(lv->manufacturer, 0x005D);
    EXPECT_EQ(lv->lmpSubversion, 0x8761);

    Rec buf(ev(0x0E, {0x01, 0x05, 0x10, 0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x00, 0x00}));
    HciRetBufferSize *bs = static_cast<HciRetBufferSize *>(buf.as<HciEvCommandComplete>()->ret);
    ASSERT_NE(bs, nullptr);
    // FD 03 read low byte first is 0x03FD = 1021.
    EXPECT_EQ(bs->aclLen, 1021);
    EXPECT_EQ(bs->scoLen, 64);
    EXPECT_EQ(bs->aclCount, 8);

    // Return parameters cut short: the event stays, without a return record.
    Rec shortRet(ev(0x0E, {0x01, 0x01, 0x10, 0x00, 0x06}));
    ASSERT_NE(shortRet.p, nullptr);
    // The version record needs 8 bytes after the status and finds one, so no partly filled record
    // is handed out.
    EXPECT_EQ(shortRet.as<HciEvCommandComplete>()->ret, nullptr);
    // No return record is listed for Write Scan Enable.
    Rec none(ev(0x0E, {0x01, 0x1A, 0x0C, 0x00}));
    EXPECT_EQ(none.as<HciEvCommandComplete>()->ret, nullptr);
}

TEST(HciDecoder, UnknownShortAndOverlongEventsYieldNothing)
{
    // The last three are cut short: a Connection Complete with 2 of its 11 parameter bytes, a lone
    // code byte, and an event whose length says 4 with 2 bytes present.
    for (const Bytes &b : std::vector<Bytes>{
             ev(0x19, {0x01}), ev(0x3E, {0x01, 0x02}), ev(0x24, {}), ev(0x03, {0x00, 0x0B}),
             {0x03}, {0x05, 0x04, 0x00, 0x01}})
        EXPECT_EQ(hciDecodeEvent(b.data(), (uint32_t)b.size()), nullptr);
}

TEST(HciDecoder, ListCountsAreCutToTheBytesReceived)
{
    // Inquiry result claiming 5 responses with only one present.
    Bytes one = {0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12};
    Rec inq(ev(0x02, one));
    HciEvInquiryResult *r = inq.as<HciEvInquiryResult>();
    ASSERT_NE(r, nullptr);
    // A response takes 14 bytes and 14 follow the count byte, so the claimed 5 becomes 1. Readers
    // can rely on count without knowing the event's length.
    EXPECT_EQ(r->count, 1);
    ASSERT_NE(r->blocks[0], nullptr);
    EXPECT_EQ(r->blocks[1], nullptr);
    EXPECT_EQ(r->blocks[0][0].cod, 0x5A020Cu);
    EXPECT_EQ(r->blocks[0][0].clockOffset, 0x1234);

    // This form has one reserved byte fewer and a signed signal strength at the end: 0xC4 is 196 -
    // 256 = -60.
    Rec rssi(ev(0x22, {0x01, 1, 2, 3, 4, 5, 6, 0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4}));
    ASSERT_NE(rssi.p, nullptr);
    EXPECT_EQ(rssi.as<HciEvInquiryResult>()->blocks[0][0].rssi, -60);

    // Completed packets: 200 announced, two pairs present.
    Rec nocp(ev(0x13, {200, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x05, 0x00}));
    HciEvNumCompletedPkts *n = nocp.as<HciEvNumCompletedPkts>();
    ASSERT_NE(n, nullptr);
    // Eight bytes follow the count, at 4 bytes a pair, which makes two.
    EXPECT_EQ(n->count, 2);
    EXPECT_EQ(n->blocks[0][1].handle, 2);
    EXPECT_EQ(n->blocks[0][1].completed, 5);

    Bytes keys = {11};
    // An entry is 22 bytes, a 6-byte address and a 16-byte key, each filled with the entry's index
    // so that a misplaced one is noticed.
    for (int i = 0; i < 11; i++) {
        for (int j = 0; j < 22; j++)
            keys.push_back((uint8_t)i);
    }
    // Eleven entries make 1 + 242 = 243 bytes, which fits one event, so nothing is cut here.
    keys.resize(1 + 22 * 11 > 255 ? 255 : keys.size());
    Rec rk(ev(0x15, keys));
    HciEvReturnLinkKeys *k = rk.as<HciEvReturnLinkKeys>();
    ASSERT_NE(k, nullptr);
    // The entries sent are whole, so the bytes received set no limit; the count must come to
    // HCI_RETURN_KEYS_MAX.
    EXPECT_EQ(k->count, HCI_RETURN_KEYS_MAX);
    EXPECT_EQ(k->keys[9]->key[0], 9);
}

TEST(HciDecoder, NamesAndExtendedInquiryResponseBlocks)
{
    Bytes name = {0x00, 1, 2, 3, 4, 5, 6};
    // With status and address, 7 + 248 = 255 bytes, the longest parameter block an event can have.
    for (int i = 0; i < 248; i++)
        name.push_back((uint8_t)('A' + i % 26));
    Rec rn(ev(0x07, name));
    HciEvRemoteNameComplete *r = rn.as<HciEvRemoteNameComplete>();
    ASSERT_NE(r, nullptr);
    for (int b = 0; b < 8; b++)
        ASSERT_NE(r->name[b], nullptr) << b;
    // The name is split into blocks of 32 bytes: 7 * 32 + 23 = 247 is its last character, and the
    // byte after it must be zero because a name of full length arrives without a terminator.
    EXPECT_EQ(r->name[7][23], 'A' + 247 % 26);
    EXPECT_EQ(r->name[7][24], 0);

    Rec shortName(ev(0x07, {0x00, 1, 2, 3, 4, 5, 6, 'a', 'b', 0}));
    EXPECT_NE(shortName.as<HciEvRemoteNameComplete>()->name[0], nullptr);
    // Three bytes fit in the first block, so the others stay null. Readers have to check each
    // block pointer.
    EXPECT_EQ(shortName.as<HciEvRemoteNameComplete>()->name[1], nullptr);

    Bytes eir = {0x01, 1, 2, 3, 4, 5, 6, 0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC0};
    Bytes empty = eir;
    // The 15 leading bytes plus 240 of response data again fill an event. With the data all zero
    // no block is kept.
    empty.resize(empty.size() + 240, 0);
    Rec e0(ev(0x2F, empty));
    HciEvExtInquiryResult *x = e0.as<HciEvExtInquiryResult>();
    ASSERT_NE(x, nullptr);
    for (int b = 0; b < 8; b++)
        EXPECT_EQ(x->eir[b], nullptr);
    EXPECT_EQ(x->rssi, -64);

    // Two structures (6 + 34 bytes), then one that would pass byte 240.
    Bytes data = eir;
    Bytes body(240, 0);
    // A structure's first byte counts the bytes after it: 5 covers places 0 to 5, 33 covers 6 to
    // 39, and 250 at place 40 would run to 290.
    body[0] = 5;
    body[1] = 0x09;
    body[6] = 33;
    body[7] = 0xFF;
    body[40] = 250;
    // This x is the byte and hides the record pointer of the same name until the loop ends.
    for (uint8_t x : body)
        data.push_back(x);
    Rec e1(ev(0x2F, data));
    x = e1.as<HciEvExtInquiryResult>();
    ASSERT_NE(x->eir[0], nullptr);
    ASSERT_NE(x->eir[1], nullptr);
    EXPECT_EQ(x->eir[2], nullptr);
    // The 40 bytes kept need two blocks. Place 40 is byte 8 of the second, where 250 would stand
    // if the third structure had been copied.
    EXPECT_EQ(x->eir[1][8], 0) << "the structure passing byte 240 is not kept";
    EXPECT_EQ(x->eir[0][7], 0xFF);
}

TEST(HciDecoder, CommandStatusAclExistsDecodesWhileHandsFreeIsConnected)
{
    g_testHfpConnected = 1;
    // Status 0x0B says the ACL connection already exists, and 05 04 is opcode 0x0405, Create
    // Connection.
    Rec cs(ev(0x0F, {0x0B, 0x01, 0x05, 0x04}));
    ASSERT_NE(cs.p, nullptr);
    EXPECT_EQ(cs.as<HciEvCommandStatus>()->status, 0x0B);
    EXPECT_EQ(cs.as<HciEvCommandStatus>()->opcode, 0x0405);
    // There is no fixture here to reset the global, so the test puts it back itself.
    g_testHfpConnected = 0;
}

// The same event as above with hands-free not connected: the decoder exits with code 0 instead of
// returning. gtest runs suites whose names end in DeathTest first, so the test sets the global
// itself instead of relying on an earlier one.
TEST(HciDecoderDeathTest, CommandStatusAclExistsWithoutHandsFreeEndsTheService)
{
    g_testHfpConnected = 0;
    Bytes b = ev(0x0F, {0x0B, 0x01, 0x05, 0x04});
    EXPECT_EXIT(hciDecodeEvent(b.data(), (uint32_t)b.size()), ::testing::ExitedWithCode(0), "");
}

} // namespace
