// AVCTP on the AVRCP channel: what a received frame becomes, packets cut
// for an MTU and joined again, and long vendor frames cut into metadata
// fragments.
#include <gtest/gtest.h>

#include <vector>

#include "profiles/avctp_frame.h"
#include "profiles/avrcp_metadata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps copies of the packets, so they can be examined after the originals are freed.
struct Collected {
    std::vector<Bytes> packets;
};

// Output callback for both splitters. It owns each packet it is given, so it copies the bytes and
// then frees the buffer.
void collect(void *user, uint8_t *packet, uint16_t length)
{
    ((Collected *)user)->packets.emplace_back(packet, packet + length);
    // The free has to follow the copy above, which reads from this buffer.
    pfree(packet);
}

// label 3, PID 0x110E, then the AV/C bytes.
Bytes frame(uint8_t byte0, Bytes avc)
{
    // Three bytes go in front, so an AV/C part of two bytes makes a frame of five, and the opcode
    // lands at index 5.
    avc.insert(avc.begin(), {byte0, 0x11, 0x0E});
    return avc;
}

// Fills a frame with 1, 8, 15 and so on, modulo 256. As 7 is odd, the values repeat only after 256
// bytes, so a piece that is lost, swapped or shifted by a few bytes shows up in a comparison. n
// must be at least 1, because byte 0 is always written.
Bytes sequence(size_t n, uint8_t byte0)
{
    Bytes f(n);
    for (size_t i = 0; i < n; i++)
        f[i] = (uint8_t)(i * 7 + 1);
    f[0] = byte0;
    return f;
}

// A result of 0 means that the frame has no upstream type.
TEST(AvctpClassify, FramesBecomeTheirUpstreamTypes)
{
    // Both carry label 3 in the upper four bits; the bit 0x02 marks a response and turns an IND
    // type into its CFM.
    const uint8_t C = 0x30, R = 0x32;
    // Several rows sit on a boundary. The vendor frame of 8 bytes ends inside the company id and
    // gives 0, while one of 9 bytes is accepted. Company id 00 19 58 makes a vendor frame
    // metadata. For operation 0x7E that same id selects group navigation; with the release bit
    // added (0xFE), another company or a truncated id, it stays an ordinary pass-through.
    const struct {
        const char *what;
        Bytes frame;
        PrimType type;
    } rows[] = {
        {"shorter than the headers", frame(C, {0x00, 0x48}), 0},
        {"unit info", frame(C, {0x01, 0xFF, 0x30, 0xFF, 0xFF}), AVRCP_UNIT_INFO_IND},
        {"unit info answer", frame(R, {0x0C, 0xFF, 0x30, 0x07}), AVRCP_UNIT_INFO_CFM},
        {"subunit info", frame(C, {0x01, 0xFF, 0x31, 0x07}), AVRCP_SUBUNIT_INFO_IND},
        {"subunit info answer", frame(R, {0x0C, 0xFF, 0x31, 0x07}), AVRCP_SUBUNIT_INFO_CFM},
        {"metadata", frame(C, {0x01, 0x48, 0x00, 0x00, 0x19, 0x58, 0x30, 0x00, 0x00, 0x00}), AVRCP_METADATA_IND},
        {"metadata answer", frame(R, {0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x30}), AVRCP_METADATA_CFM},
        {"other company", frame(C, {0x01, 0x48, 0x00, 0x00, 0x11, 0x22, 0x01}), AVRCP_VENDOR_DEPEND_COMMAND_IND},
        {"other company answer", frame(R, {0x0C, 0x48, 0x00, 0x00, 0x11, 0x22}), AVRCP_VENDOR_DEPEND_CFM},
        {"vendor frame without its company id", frame(C, {0x01, 0x48, 0x00, 0x00, 0x19}), 0},
        {"PLAY", frame(C, {0x00, 0x48, 0x7C, 0x44, 0x00}), AVRCP_PASS_THROUGH_IND},
        {"PLAY accepted", frame(R, {0x09, 0x48, 0x7C, 0x44, 0x00}), AVRCP_PASS_THROUGH_CFM},
        {"group navigation", frame(C, {0x00, 0x48, 0x7C, 0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01}),
         AVRCP_GROUP_NAVIGATION_IND},
        {"group navigation answer", frame(R, {0x09, 0x48, 0x7C, 0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01}),
         AVRCP_GROUP_NAVIGATION_CFM},
        {"released group navigation", frame(C, {0x00, 0x48, 0x7C, 0xFE, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01}),
         AVRCP_PASS_THROUGH_IND},
        {"operand length not looked at", frame(C, {0x00, 0x48, 0x7C, 0x7E, 0x00, 0x00, 0x19, 0x58}),
         AVRCP_GROUP_NAVIGATION_IND},
        {"0x7E ending before the company id", frame(C, {0x00, 0x48, 0x7C, 0x7E, 0x05, 0x00, 0x19}),
         AVRCP_PASS_THROUGH_IND},
        {"0x7E of another company", frame(C, {0x00, 0x48, 0x7C, 0x7E, 0x05, 0x00, 0x19, 0x59}),
         AVRCP_PASS_THROUGH_IND},
        {"other opcode", frame(C, {0x00, 0x48, 0x40, 0x00}), 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(avctpClassifyFrame(r.frame.data(), (uint32_t)r.frame.size()), r.type) << r.what;
}

TEST(AvctpClassify, IndicationCarriesTheHeaderAndTheFrameFromTheOpcode)
{
    // 0x53 splits into label 5, the response bit 0x02 and the ipid bit 0x01. In the AV/C part 0x48
    // holds subunit type 9 in its upper five bits and id 0 in its lower three.
    Bytes f = frame(0x53, {0x09, 0x48, 0x7C, 0x44, 0x00});
    AvrcpAvcInd *m = avctpBuildIndication(f.data(), (uint32_t)f.size(), 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, AVRCP_PASS_THROUGH_CFM);
    EXPECT_EQ(m->label, 5);
    EXPECT_EQ(m->ipid, 1);
    EXPECT_EQ(m->pid, 0x110E);
    EXPECT_EQ(m->ctype, 9);
    EXPECT_EQ(m->subunitType, 9);
    EXPECT_EQ(m->subunitId, 0);
    EXPECT_EQ(m->connectionId, 4);
    // The frame has 8 bytes and the first 5 go into the header fields, which leaves 3. The check
    // has to stop the test here, since the next line reads three bytes.
    ASSERT_EQ(m->length, 3);
    EXPECT_EQ(Bytes(m->frame, m->frame + 3), (Bytes{0x7C, 0x44, 0x00}));
    // The first call still reads the message, so the block itself is freed only afterwards.
    avrcpFreeUpstreamPrim(m);
    pfree(m);
}

// Splitting adds a count byte to the first packet and repeats byte 0 in each later one. For 515
// bytes in three packets that makes 515 + 1 + 2 = 518, shared out as 173, 173 and 172; for 10
// bytes at an MTU of 6 it is 13, as 5, 5 and 3. A frame that fits the MTU leaves unchanged as one
// packet.
TEST(AvctpSplit, FramesCutForTheMtuAndJoinedBack)
{
    const struct {
        uint16_t length, mtu;
        std::vector<size_t> sizes;
    } rows[] = {
        {515, 200, {173, 173, 172}},
        {515, 672, {515}},
        {673, 672, {338, 337}},
        {10, 6, {5, 5, 3}},
    };
    for (const auto &r : rows) {
        Bytes f = sequence(r.length, 0x32);
        Collected out;
        EXPECT_EQ(avctpSplitFrame(f.data(), r.length, r.mtu, collect, &out), r.sizes.size());
        std::vector<size_t> sizes;
        for (const Bytes &p : out.packets)
            sizes.push_back(p.size());
        EXPECT_EQ(sizes, r.sizes) << r.length << " at " << r.mtu;
        // Only a split frame has the start and end marks and the count in byte 1; in a single
        // packet byte 1 already belongs to the PID.
        if (r.sizes.size() > 1) {
            EXPECT_EQ(out.packets[0][0], 0x32 | 0x04);
            EXPECT_EQ(out.packets[0][1], r.sizes.size());
            EXPECT_EQ(out.packets.back()[0], 0x32 | 0x0C);
        }
        // Joining state carried from packet to packet; it has to start zeroed.
        AvctpPartial partial{};
        uint8_t *joined = nullptr;
        uint32_t joinedLength = 0;
        uint8_t got = AVCTP_JOIN_NONE;
        for (const Bytes &p : out.packets)
            got = avctpJoinPacket(&partial, p.data(), (uint16_t)p.size(), &joined, &joinedLength);
        ASSERT_NE(got, AVCTP_JOIN_NONE);
        Bytes back(joined, joined + joinedLength);
        // The joined frame keeps byte 0 of the start packet, so the packet type bits are masked
        // off before comparing: 0x36 & 0xF3 gives back 0x32.
        back[0] &= 0xF3;
        EXPECT_EQ(back, f);
        // Only AVCTP_JOIN_DONE hands over a buffer to free. A frame that came in a single packet
        // is reported with another value and is not freed here.
        if (got == AVCTP_JOIN_DONE)
            pfree(joined);
        avctpPartialClear(&partial);
    }
}

// Checks which packet sequences still give a whole frame and which lose it.
TEST(AvctpJoin, MalformedPacketsDropThePartialFrame)
{
    // Start, continue and end of one frame with label 3, announced as three packets. The end
    // packet's 0x31 is already payload.
    Bytes start = {0x34, 3, 0x11, 0x0E, 0x00, 0x48};
    Bytes cont = {0x38, 0x00, 0x00, 0x19, 0x58};
    Bytes end = {0x3C, 0x31, 0x00, 0x00, 0x00};
    // The count in a start packet must be at least 2 and must match the packets that follow. A
    // packet of zero bytes is ignored and the join goes on, while one holding only its byte 0
    // drops the partial frame. A second start throws away what was gathered and begins anew.
    const struct {
        const char *what;
        std::vector<Bytes> packets;
        bool whole;
    } rows[] = {
        {"start, continue, end", {start, cont, end}, true},
        {"a short start packet", {{0x34, 3, 0x11}, cont, end}, false},
        {"a start packet of its byte 0 alone", {start, {0x34}, cont, end}, false},
        {"a start for one packet", {{0x34, 1, 0x11, 0x0E, 0x00, 0x48}, end}, false},
        {"a start for no packet", {{0x34, 0, 0x11, 0x0E, 0x00, 0x48}, end}, false},
        {"an empty continue packet", {start, {0x38}, cont, end}, false},
        {"an empty packet", {start, {}, cont, end}, true},
        {"another label", {start, {0x48, 0x00, 0x00, 0x19, 0x58}, end}, false},
        {"more packets than announced", {start, cont, cont, end}, false},
        {"an end without a start", {cont, end}, false},
        {"a new start in between", {start, cont, start, cont, end}, true},
    };
    for (const auto &r : rows) {
        AvctpPartial partial{};
        uint8_t got = AVCTP_JOIN_NONE;
        uint8_t *joined = nullptr;
        uint32_t n = 0;
        for (const Bytes &p : r.packets) {
            got = avctpJoinPacket(&partial, p.data(), (uint16_t)p.size(), &joined, &n);
            // A frame completed before the last packet does not count as the row's result, so it
            // is freed and forgotten. The address comparison works because p is a reference into
            // the vector.
            if (got == AVCTP_JOIN_DONE && &p != &r.packets.back()) {
                pfree(joined);
                got = AVCTP_JOIN_NONE;
            }
        }
        EXPECT_EQ(got == AVCTP_JOIN_DONE, r.whole) << r.what;
        if (got == AVCTP_JOIN_DONE) {
            // Thirteen bytes remain: five from the start without its count byte, four from the
            // continue and four from the end. Byte 0 stays 0x34.
            EXPECT_EQ(Bytes(joined, joined + n),
                      (Bytes{0x34, 0x11, 0x0E, 0x00, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x00}));
            pfree(joined);
        }
        // Needed for rows that end in the middle of a frame, where the partial may still hold
        // data.
        avctpPartialClear(&partial);
    }
}

// The length must be counted in 32 bits; a 16-bit count of these 133530 bytes would wrap to 2458
// and look like a valid frame.
TEST(AvctpJoin, AFrameBeyondSixteenBitsIsCountedWholeAndNotHandedUp)
{
    // 200 packets of 672 bytes: about 134 KB, more than a u16 count holds.
    Bytes start = {0x34, 200, 0x11, 0x0E};
    // Of the 672 bytes 671 count towards the frame, since the count byte is dropped. Each middle
    // packet also adds 671, having lost its byte 0, and the end packet adds 1.
    start.resize(672, 0x55);
    Bytes middle = {0x38};
    middle.resize(672, 0x66);
    Bytes end = {0x3C, 0x77};
    AvctpPartial partial{};
    uint8_t *joined = nullptr;
    uint32_t n = 0;
    avctpJoinPacket(&partial, start.data(), (uint16_t)start.size(), &joined, &n);
    // 198 middle packets plus the start and the end make the 200 announced; none of them may
    // complete the frame early.
    for (int i = 0; i < 198; i++)
        ASSERT_EQ(avctpJoinPacket(&partial, middle.data(), (uint16_t)middle.size(), &joined, &n), AVCTP_JOIN_NONE);
    ASSERT_EQ(avctpJoinPacket(&partial, end.data(), (uint16_t)end.size(), &joined, &n), AVCTP_JOIN_DONE);
    EXPECT_EQ(n, 671u + 198u * 671u + 1u);
    // The oversized frame is still delivered as done, so the caller has to free it, but it gets no
    // type and no indication is built.
    EXPECT_EQ(avctpClassifyFrame(joined, n), 0);
    EXPECT_EQ(avctpBuildIndication(joined, n, 0), nullptr);
    pfree(joined);
}

// A fragment holds at most 515 bytes: the 13 header bytes, repeated in each, and 502 of
// parameters. 1000 bytes carry 987 parameter bytes, cut into 502 and 485, so the fragments are 515
// and 498 long. With 516 a single byte is left over, giving a last fragment of 14. The types are 0
// for a single frame, then 1, 2 and 3 for start, continue and end.
TEST(MetadataFragments, LongVendorFramesLeaveAsStartContinueAndEnd)
{
    const struct {
        uint16_t length;
        std::vector<size_t> sizes;
        Bytes types;
    } rows[] = {
        {1000, {515, 498}, {1, 3}},
        {2000, {515, 515, 515, 494}, {1, 2, 2, 3}},
        {516, {515, 14}, {1, 3}},
        {515, {515}, {0}},
    };
    for (const auto &r : rows) {
        Bytes f = sequence(r.length, 0x20);
        f[10] = 0x03; // a stale packet type is overwritten
        // The parameter length is stored high byte first and leaves out the 13 header bytes: for
        // 1000 it is 987, written as 0x03 0xDB.
        f[11] = (uint8_t)((r.length - 13) >> 8);
        f[12] = (uint8_t)(r.length - 13);
        Collected out;
        EXPECT_EQ(avrcpSplitVendorFrame(f.data(), r.length, collect, &out), r.sizes.size());
        Bytes params;
        for (size_t i = 0; i < out.packets.size(); i++) {
            const Bytes &p = out.packets[i];
            EXPECT_EQ(p.size(), r.sizes[i]) << r.length;
            EXPECT_EQ(p[10] & 3, r.types[i]) << r.length;
            Bytes head(p.begin(), p.begin() + 13), want(f.begin(), f.begin() + 13);
            // The packet type in byte 10 differs from fragment to fragment and was checked above,
            // so it is blanked on both sides.
            head[10] = want[10] = 0;
            EXPECT_EQ(head, want) << "the header and the whole parameter length repeated";
            params.insert(params.end(), p.begin() + 13, p.end());
        }
        // Putting the parameters back together in order must give the original bytes, with nothing
        // lost or doubled at the cuts.
        EXPECT_EQ(params, Bytes(f.begin() + 13, f.end()));
    }
}

} // namespace
