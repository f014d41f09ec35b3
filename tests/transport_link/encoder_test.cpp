// HCI command encoder: byte-exact cases, refusals, and every accepted
// opcode dissected by tshark and btmon.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "peer_tools.h"
#include "stack/hci/hci_cmd_encoder.h"
#include "test_root.h"
#include "transport/btsnoop.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The mask trick only works when a is a power of two. With off 6 and a 4 it gives (6 + 3) & ~3 =
// 8, and an offset that is already aligned stays put.
uint32_t align_up(uint32_t off, uint32_t a) { return (off + a - 1) & ~(a - 1); }

// Fills a primitive from a command's format with plausible values; laid out
// as a C struct would hold them.
void fill_fixed(uint8_t *prim, const char *fmt)
{
    // Fields start right behind the header. Before each multi-byte field off is rounded up to that
    // field's alignment, so that the values land where a compiler would place the struct members.
    uint32_t off = sizeof(HciCmdHeader);
    for (const char *f = fmt; *f; f++) {
        switch (*f) {
        case 'b':
            prim[off] = 0x01;
            off += 1;
            break;
        case 'h': {
            off = align_up(off, 2);
            uint16_t v = 0x0010;
            memcpy(prim + off, &v, 2);
            off += 2;
            break;
        }
        case 'w': {
            off = align_up(off, 4);
            uint32_t v = 8000;
            memcpy(prim + off, &v, 4);
            off += 4;
            break;
        }
        // A class of device takes four bytes in the primitive but three on the wire, so offsets
        // here must not be read as wire offsets.
        case 'c': {
            off = align_up(off, 4);
            uint32_t v = 0x5A020C;
            memcpy(prim + off, &v, 4);
            off += 4;
            break;
        }
        case 'a': {
            off = align_up(off, 4);
            BdAddr a = {0x123456, 0x78, 0x9ABC};
            memcpy(prim + off, &a, sizeof(a));
            off += 8;
            break;
        }
        // The link place carries a handle and an address. Only the handle is encoded, as the
        // disconnect case in ByteExactCases shows, yet the whole struct has to be skipped here.
        case 'H': {
            off = align_up(off, 4);
            HciLinkPlace p = {0x0042, {0x123456, 0x78, 0x9ABC}};
            memcpy(prim + off, &p, sizeof(p));
            off += sizeof(p);
            break;
        }
        case 'k':
            for (int i = 0; i < 16; i++)
                prim[off + i] = (uint8_t)(0xA0 + i);
            off += 16;
            break;
        // Nine bytes of 0xFF and a final 0x7F set 79 of the 80 bits and leave the top one clear.
        // Bytes need no alignment, so off is used as it is.
        case 'm':
            for (int i = 0; i < 10; i++)
                prim[off + i] = i == 9 ? 0x7F : 0xFF;
            off += 10;
            break;
        // An unknown letter writes nothing and leaves off unchanged, so the fields after it would
        // land too early. A new format letter needs its own case here.
        default:
            break;
        }
    }
}

// Returns a zero-filled scheduler block of size bytes whose first n bytes come from src; n must
// not exceed size. A successful encode frees the name blocks made this way, so tests don't free
// those themselves.
uint8_t *block(const void *src, size_t n, size_t size)
{
    uint8_t *b = static_cast<uint8_t *>(sched_zalloc(size));
    memcpy(b, src, n);
    return b;
}

// Encodes one primitive as the adapter does; empty when refused.
Bytes encode(void *prim)
{
    // 258 bytes hold the largest command: two opcode bytes, one length byte and 255 parameter
    // bytes.
    uint8_t out[258];
    // The parameter length is set before the encoder runs, in the order given here, and every test
    // goes through this helper so that the order is kept in one place.
    hciSetParamLength(prim);
    if (!hciEncodeCommand(prim, out))
        return {};
    return Bytes(out, out + 3 + out[2]);
}

// A ready primitive for an opcode of the set (special encoders included).
Bytes encode_sample(const HciCmdDesc &d)
{
    // The buffer is cast to primitives that hold pointers, hence the 8-byte alignment. Starting
    // from zero means that each block pointer not set below is null.
    alignas(8) uint8_t prim[512] = {0};
    HciCmdHeader *h = reinterpret_cast<HciCmdHeader *>(prim);
    h->opcode = d.opcode;
    // A format starting with '*' marks a command whose primitive can't be described by field
    // letters. Those get a hand-made sample in the switch below.
    if (d.format[0] != '*') {
        fill_fixed(prim, d.format);
        return encode(prim);
    }
    switch (d.opcode) {
    case 0x0C05: {
        HciSetEventFilterPrim *p = reinterpret_cast<HciSetEventFilterPrim *>(prim);
        p->filterType = 2;
        p->conditionType = 1;
        HciFilterClass c = {0x5A020C, 0xFFFFFF, 2};
        memcpy(p->condition, &c, sizeof(c));
        return encode(p);
    }
    case 0x0C11: {
        HciWriteStoredLinkKeyPrim *p = reinterpret_cast<HciWriteStoredLinkKeyPrim *>(prim);
        p->count = 2;
        // Each key record is its own allocation, and a missing one makes the encoder refuse the
        // command. The addresses differ only in their first field, 0x100000 and 0x100001.
        for (int i = 0; i < 2; i++) {
            p->keys[i] = static_cast<HciStoredKey *>(sched_zalloc(sizeof(HciStoredKey)));
            p->keys[i]->addr = {0x100000u + (uint32_t)i, 0x11, 0x2222};
        }
        return encode(p);
    }
    case 0x0C13: {
        // The analysers expect the full 248 name bytes; a shorter name is
        // encoded with its own length (see ByteExactCases).
        HciWriteLocalNamePrim *p = reinterpret_cast<HciWriteLocalNamePrim *>(prim);
        // Every block is filled to its last byte with its own letter, so no zero ends the name
        // early and the encoded length reaches the full 248.
        for (int b = 0; b < HCI_NAME_BLOCKS; b++) {
            p->name[b] = static_cast<uint8_t *>(sched_alloc(32));
            memset(p->name[b], 'a' + b, 32);
        }
        return encode(p);
    }
    case 0x0C35: {
        HciHostNumCompletedPrim *p = reinterpret_cast<HciHostNumCompletedPrim *>(prim);
        p->count = 2;
        // One block has room for 16 records, so a count of 2 needs only blocks[0].
        p->blocks[0] = static_cast<HciCompletedPkts *>(sched_zalloc(16 * sizeof(HciCompletedPkts)));
        p->blocks[0][0] = {0x0001, 2};
        p->blocks[0][1] = {0x0002, 1};
        return encode(p);
    }
    case 0x0C3A: {
        HciWriteIacLapPrim *p = reinterpret_cast<HciWriteIacLapPrim *>(prim);
        p->count = 1;
        p->blocks[0] = static_cast<uint32_t *>(sched_zalloc(16 * sizeof(uint32_t)));
        p->blocks[0][0] = 0x9E8B33;
        return encode(p);
    }
    case 0x0C52: {
        HciWriteEirPrim *p = reinterpret_cast<HciWriteEirPrim *>(prim);
        // The first byte counts what follows it: 5 is one type byte plus the four name characters.
        // The rest of the 32-byte block stays zero.
        const uint8_t eir[] = {0x05, 0x09, 'D', 'a', 'v', 'O'};
        p->data[0] = block(eir, sizeof(eir), 32);
        return encode(p);
    }
    default:
        // A '*' opcode added to the table without a sample ends here. The empty result then also
        // stops the calling test at its ASSERT.
        ADD_FAILURE() << "no sample for 0x" << std::hex << d.opcode;
        return {};
    }
}

TEST(HciEncoder, FixedCommandsMatchTheirLengthTable)
{
    unsigned n = 0;
    const HciCmdDesc *t = hciCmdTable(&n);
    // Guards against a nearly empty table, with which the loop would pass without checking much.
    ASSERT_GT(n, 100u);
    for (unsigned i = 0; i < n; i++) {
        if (i > 0) {
            // The strict comparison rules out duplicate opcodes as well as a wrong order.
            EXPECT_LT(t[i - 1].opcode, t[i].opcode) << "table sorted";
        }
        Bytes b = encode_sample(t[i]);
        // This has to be an ASSERT, since the lines below index into b.
        ASSERT_FALSE(b.empty()) << std::hex << t[i].opcode;
        EXPECT_EQ(b[0] | (b[1] << 8), t[i].opcode);
        EXPECT_EQ(b.size(), 3u + b[2]);
        // The table's paramLen is compared only for fixed formats; the length of a '*' command
        // depends on the content of its sample.
        if (t[i].format[0] != '*') {
            EXPECT_EQ(b[2], t[i].paramLen) << std::hex << t[i].opcode;
        }
    }
}

TEST(HciEncoder, ByteExactCases)
{
    struct Case {
        const char *what;
        Bytes got;
        Bytes want;
    };
    std::vector<Case> cases;
    // One buffer serves all cases through several typed pointers. It must be cleared before each
    // case, or fields and block pointers of the previous one would leak into the next.
    alignas(8) uint8_t prim[512];

    HciSetEventFilterPrim *ef = reinterpret_cast<HciSetEventFilterPrim *>(prim);
    memset(prim, 0, sizeof(prim));
    ef->hdr.opcode = 0x0C05;
    // With filter type 0 the command ends after the type byte, so the length is 1 and no condition
    // type is sent.
    cases.push_back({"filter type 0", encode(ef), {0x05, 0x0C, 0x01, 0x00}});
    memset(prim, 0, sizeof(prim));
    ef->hdr.opcode = 0x0C05;
    ef->filterType = 2;
    ef->condition[0] = 2;
    cases.push_back({"filter 2 cond 0", encode(ef), {0x05, 0x0C, 0x03, 0x02, 0x00, 0x02}});
    memset(prim, 0, sizeof(prim));
    ef->hdr.opcode = 0x0C05;
    ef->filterType = 1;
    ef->conditionType = 2;
    // Address parts go out low byte first: 0x563412 becomes 12 34 56, then 78, then 0xBC9A becomes
    // 9A BC. Type, condition type and these six bytes make the length 8.
    HciFilterAddr fa = {{0x563412, 0x78, 0xBC9A}, 0};
    memcpy(ef->condition, &fa, sizeof(fa));
    cases.push_back({"filter 1 cond 2", encode(ef), {0x05, 0x0C, 0x08, 0x01, 0x02, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}});

    HciWriteLocalNamePrim *ln = reinterpret_cast<HciWriteLocalNamePrim *>(prim);
    memset(prim, 0, sizeof(prim));
    ln->hdr.opcode = 0x0C13;
    // The count of 7 takes in the terminating zero of the literal, which is why the expected
    // length is 7 and the last byte 0.
    ln->name[0] = block("DavOdi", 7, 32);
    cases.push_back({"local name", encode(ln), {0x13, 0x0C, 0x07, 'D', 'a', 'v', 'O', 'd', 'i', 0}});
    EXPECT_EQ(ln->name[0], nullptr) << "name blocks freed";

    // The length byte counts what was copied: a missing block ends the name
    // (no zero is added), and without any block nothing is copied.
    memset(prim, 0, sizeof(prim));
    ln->hdr.opcode = 0x0C13;
    ln->name[0] = block("0123456789abcdefghijklmnopqrstuv", 32, 32);
    ln->name[2] = block("Odi", 4, 32);
    Bytes gap = {0x13, 0x0C, 0x20};
    // The expected bytes must be copied before encode runs, because a successful encode frees
    // name[0] and clears the pointer.
    gap.insert(gap.end(), ln->name[0], ln->name[0] + 32);
    cases.push_back({"name ended by a missing block", encode(ln), gap});
    EXPECT_EQ(ln->name[2], nullptr) << "blocks behind the gap freed too";
    memset(prim, 0, sizeof(prim));
    ln->hdr.opcode = 0x0C13;
    cases.push_back({"name without blocks", encode(ln), {0x13, 0x0C, 0x00}});

    HciWriteIacLapPrim *iac = reinterpret_cast<HciWriteIacLapPrim *>(prim);
    memset(prim, 0, sizeof(prim));
    iac->hdr.opcode = 0x0C3A;
    iac->count = 2;
    iac->blocks[0] = static_cast<uint32_t *>(sched_zalloc(64));
    iac->blocks[0][0] = 0x9E8B33;
    iac->blocks[0][1] = 0x9E8B00;
    // Each LAP sits in 32 bits but is sent as three bytes, low byte first: 0x9E8B33 becomes 33 8B
    // 9E. The length is one count byte plus 2 * 3, which is 7.
    cases.push_back({"IAC LAP", encode(iac), {0x3A, 0x0C, 0x07, 0x02, 0x33, 0x8B, 0x9E, 0x00, 0x8B, 0x9E}});

    memset(prim, 0, sizeof(prim));
    HciCmdHeader *h = reinterpret_cast<HciCmdHeader *>(prim);
    h->opcode = 0x0406;
    HciLinkPlace lp = {0x0ABC, {0x1, 0x2, 0x3}};
    memcpy(prim + 4, &lp, sizeof(lp));
    prim[4 + sizeof(lp)] = 0x13;
    cases.push_back({"disconnect", encode(prim), {0x06, 0x04, 0x03, 0xBC, 0x0A, 0x13}});

    memset(prim, 0, sizeof(prim));
    h->opcode = 0x0405;
    // The offsets follow the struct layout: address at 4, packet types at 12, two single bytes at
    // 14 and 15, clock offset at 16, last byte at 18. On the wire that is 6 + 2 + 1 + 1 + 2 + 1 =
    // 13 parameter bytes.
    BdAddr a = {0x563412, 0x78, 0xBC9A};
    memcpy(prim + 4, &a, sizeof(a));
    uint16_t pt = 0xCC18;
    memcpy(prim + 12, &pt, 2);
    prim[14] = 0x01;
    prim[15] = 0x00;
    uint16_t co = 0x8001;
    memcpy(prim + 16, &co, 2);
    prim[18] = 0x01;
    cases.push_back({"create connection", encode(prim),
                     {0x05, 0x04, 0x0D, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x18, 0xCC, 0x01, 0x00, 0x01, 0x80, 0x01}});

    memset(prim, 0, sizeof(prim));
    h->opcode = 0x0C24;
    uint32_t cod = 0x5A020C;
    memcpy(prim + 4, &cod, 4);
    cases.push_back({"class of device", encode(prim), {0x24, 0x0C, 0x03, 0x0C, 0x02, 0x5A}});

    memset(prim, 0, sizeof(prim));
    h->opcode = 0x0C31;
    prim[4] = 1;
    cases.push_back({"controller to host flow control", encode(prim), {0x31, 0x0C, 0x01, 0x01}});
    memset(prim, 0, sizeof(prim));
    h->opcode = 0x1804;
    prim[4] = 1;
    cases.push_back({"simple pairing debug mode", encode(prim), {0x04, 0x18, 0x01, 0x01}});

    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(HciEncoder, RefusesWhatItCannotEncode)
{
    alignas(8) uint8_t prim[512] = {0};
    HciCmdHeader *h = reinterpret_cast<HciCmdHeader *>(prim);
    // 0x0407 and 0x1805 directly follow the accepted 0x0406 and 0x1804, so a check of the opcode
    // group alone would not pass this test.
    for (uint16_t op : {0x0000, 0x03FF, 0x0C03, 0x1402, 0x1C00, 0xFC20, 0x0407, 0x1805}) {
        h->opcode = op;
        EXPECT_TRUE(encode(prim).empty()) << std::hex << op;
    }

    // Counts that do not fit the length byte or the primitive's blocks.
    HciWriteStoredLinkKeyPrim *sk = reinterpret_cast<HciWriteStoredLinkKeyPrim *>(prim);
    memset(prim, 0, sizeof(prim));
    sk->hdr.opcode = 0x0C11;
    sk->count = 11;
    EXPECT_TRUE(encode(sk).empty());
    sk->count = 1; // a missing key record
    EXPECT_TRUE(encode(sk).empty());

    HciWriteIacLapPrim *iac = reinterpret_cast<HciWriteIacLapPrim *>(prim);
    memset(prim, 0, sizeof(prim));
    iac->hdr.opcode = 0x0C3A;
    // One count byte plus 85 * 3 LAP bytes is 256, one more than the length byte can hold.
    iac->count = 85;
    EXPECT_TRUE(encode(iac).empty());
    // The first block covers 16 LAPs, so the 17th would have to come from blocks[1], which is
    // null.
    iac->count = 17; // second block missing
    iac->blocks[0] = static_cast<uint32_t *>(sched_zalloc(64));
    EXPECT_TRUE(encode(iac).empty());
    EXPECT_NE(iac->blocks[0], nullptr) << "a refused primitive keeps its blocks";
    // Ownership stays with the caller after a refusal, so the test frees the block. The memset
    // below then wipes the dangling pointer.
    pfree(iac->blocks[0]);

    HciHostNumCompletedPrim *nc = reinterpret_cast<HciHostNumCompletedPrim *>(prim);
    memset(prim, 0, sizeof(prim));
    nc->hdr.opcode = 0x0C35;
    // One count byte plus 64 * 4 record bytes is 257, which overflows the length byte; 63 records
    // would give 253.
    nc->count = 64;
    EXPECT_TRUE(encode(nc).empty());

    HciSetEventFilterPrim *ef = reinterpret_cast<HciSetEventFilterPrim *>(prim);
    memset(prim, 0, sizeof(prim));
    ef->hdr.opcode = 0x0C05;
    ef->filterType = 3;
    EXPECT_TRUE(encode(ef).empty());
    ef->filterType = 1;
    ef->conditionType = 3;
    EXPECT_TRUE(encode(ef).empty());
}

TEST(HciEncoder, LongNameIsCutAt248AndEirIs241)
{
    alignas(8) uint8_t prim[512] = {0};
    HciWriteLocalNamePrim *ln = reinterpret_cast<HciWriteLocalNamePrim *>(prim);
    ln->hdr.opcode = 0x0C13;
    // Eight blocks of 32 make 256 bytes without a terminating zero, so the encoder has to stop 24
    // bytes into the last block.
    for (int b = 0; b < 8; b++) {
        ln->name[b] = static_cast<uint8_t *>(sched_alloc(32));
        memset(ln->name[b], 'x', 32);
    }
    Bytes out = encode(ln);
    ASSERT_EQ(out.size(), 3u + 248u);
    EXPECT_EQ(out[2], 248);

    HciWriteEirPrim *eir = reinterpret_cast<HciWriteEirPrim *>(prim);
    memset(prim, 0, sizeof(prim));
    eir->hdr.opcode = 0x0C52;
    eir->fecRequired = 1;
    // The literal is split because a hex escape takes in all hex digits that follow: without the
    // break, 'a' and 'b' would become part of the \x09 escape.
    eir->data[0] = block("\x03\x09" "ab", 4, 32);
    out = encode(eir);
    // The EIR command has a fixed size: one FEC byte plus 240 data bytes. Four bytes are supplied
    // here, and index 243, the last of the command, shows that the rest is zero.
    ASSERT_EQ(out.size(), 3u + 241u);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[4], 3);
    EXPECT_EQ(out[243], 0);
}

// Every accepted command, wrapped in btsnoop, reads in both analysers
// without a malformed or unknown frame.
TEST(HciEncoderPeers, EveryOpcodeDissectsCleanly)
{
    // Missing tools fail the test instead of skipping it.
    ASSERT_TRUE(linktest::tools_present({"/usr/bin/tshark", "/usr/bin/btmon"}));
    TestRoot root;
    std::string file = root.path() + "/all_commands.log";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(btsnoop_write_header(fd), 0);
    unsigned n = 0;
    const HciCmdDesc *t = hciCmdTable(&n);
    std::vector<uint16_t> ops;
    for (unsigned i = 0; i < n; i++) {
        Bytes b = encode_sample(t[i]);
        ASSERT_FALSE(b.empty());
        // Adding i gives each record a timestamp one higher than the record before it.
        ASSERT_EQ(btsnoop_write_record(fd, 1, b.data(), (uint32_t)b.size(), 0,
                                       BTSNOOP_EPOCH_DELTA + 1700000000000000ULL + i),
                  0);
        ops.push_back(t[i].opcode);
    }
    close(fd);

    std::vector<std::string> frames = linktest::tshark_frames(file);
    // The loop below pairs frame i with opcode i, so the counts must agree before it starts.
    ASSERT_EQ(frames.size(), ops.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].find("Malformed"), std::string::npos) << std::hex << ops[i] << "\n" << frames[i];
        EXPECT_EQ(frames[i].find("Command Opcode: Unknown"), std::string::npos) << std::hex << ops[i];
        EXPECT_NE(frames[i].find("Direction: Sent"), std::string::npos) << std::hex << ops[i];
    }
    std::string mon = linktest::btmon_read(file);
    EXPECT_EQ(mon.find("Malformed"), std::string::npos) << mon;
    EXPECT_EQ(mon.find("invalid"), std::string::npos) << mon;
    EXPECT_EQ(mon.find("HCI Command: Unknown"), std::string::npos) << mon;
    // The first command btmon prints must be Inquiry, which ties its output to the start of the
    // sorted table. If nothing were printed both searches would return npos and match; the count
    // below catches that.
    EXPECT_EQ(mon.find("HCI Command:"), mon.find("HCI Command: Inquiry"));
    size_t count = 0;
    // Restarting the search one past each hit counts every sent command once.
    for (size_t p = mon.find("< HCI Command:"); p != std::string::npos; p = mon.find("< HCI Command:", p + 1))
        count++;
    EXPECT_EQ(count, ops.size());
}

} // namespace
