/*
 * Tests message buffer chains: linked blocks that are appended, peeked, read, discarded,
 * duplicated and flattened, plus a few device address and memory helpers. Small builders turn byte
 * lists into chains and back, so expected chains are written as lists of links. Reading and
 * discarding consume a chain and move its head, while peeking leaves its bytes in place. Header
 * blocks hold host-order 16-bit words that become big-endian the first time they are copied out,
 * and must be converted just once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/common/msg_block.h"

namespace {

using Bytes = std::vector<uint8_t>;

MsgBlock *blockOf(const Bytes &b)
{
    MsgBlock *m = msgBlockNew((uint16_t)b.size());
    // An empty block has a null data pointer, which memcpy must not be given.
    if (!b.empty())
        memcpy(m->data, b.data(), b.size());
    return m;
}

// Each list becomes one link in the same order, and an empty list becomes a link without a buffer.
// The caller has to free the chain.
MsgBlock *chainOf(const std::vector<Bytes> &links)
{
    MsgBlock *chain = nullptr;
    for (const Bytes &b : links)
        msgBlockAppend(&chain, blockOf(b));
    return chain;
}

// Copies each link's live bytes, from its current data position, without changing the chain.
// Comparing links and not just bytes shows where the block boundaries are.
std::vector<Bytes> linksOf(const MsgBlock *c)
{
    std::vector<Bytes> out;
    for (; c; c = c->next) {
        const uint8_t *p = msgBlockData(c);
        out.emplace_back(p, p + c->length);
    }
    return out;
}

// Header block holding host-order u16 slots (slot 0 at byte 0).
MsgBlock *headerOf(uint16_t n, int odd, const std::vector<uint16_t> &slots)
{
    // The slots are written without swapping, the way a protocol layer fills in its header.
    MsgBlock *h = msgBlockNewHeader(n, odd);
    uint16_t *s = (uint16_t *)h->data;
    for (size_t i = 0; i < slots.size(); i++)
        s[i] = slots[i];
    return h;
}

TEST(DeviceAddr, EqualComparesWholeWords)
{
    struct Case {
        BdAddr a, b;
        int equal;
    };
    // All 32 bits of lap count, so a difference above bit 23 makes two addresses unequal.
    static const Case cases[] = {
        {{0x123456, 0x78, 0x9ABC}, {0x123456, 0x78, 0x9ABC}, 1},
        {{0x123456, 0x78, 0x9ABC}, {0x01123456, 0x78, 0x9ABC}, 0}, // bits 24-31 of lap
        {{0x123456, 0x78, 0x9ABC}, {0x123456, 0x79, 0x9ABC}, 0},
        {{0x123456, 0x78, 0x9ABC}, {0x123456, 0x78, 0x9ABD}, 0},
        {{0, 0, 0}, {0, 0, 0}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(deviceAddrEqual(&c.a, &c.b), c.equal) << std::hex << c.b.lap;
}

TEST(DeviceAddr, CopyAndZero)
{
    BdAddr src = {0xFF123456, 0x78, 0x9ABC};
    BdAddr dst = {1, 2, 3};
    EXPECT_EQ(deviceAddrCopy(&dst, &src), &dst);
    EXPECT_EQ(dst.lap, 0xFF123456u);
    EXPECT_TRUE(deviceAddrEqual(&dst, &src));
    EXPECT_EQ(deviceAddrZero(&dst), &dst);
    EXPECT_TRUE(deviceAddrIsZero(&dst));
    EXPECT_FALSE(deviceAddrIsZero(&src));
}

TEST(MsgBlock, NewOfZeroHasNoBuffer)
{
    MsgBlock *b = msgBlockNew(0);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->alloc, nullptr);
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->next, nullptr);
    msgBlockFree(b); // record only; ASan checks nothing leaks
    MsgBlock *c = msgBlockCreate(5);
    EXPECT_EQ(c->data, c->alloc);
    EXPECT_EQ(c->length, 5);
    EXPECT_EQ(c->swap16, 0);
    msgBlockFree(c);
}

TEST(MsgBlock, ChainLength)
{
    EXPECT_EQ(msgBlockChainLength(nullptr), 0);
    MsgBlock *c = chainOf({{1, 2}, {}, {3, 4, 5}});
    EXPECT_EQ(msgBlockChainLength(c), 5);
    msgBlockFreeChain(c);
    // u16 sum wraps
    MsgBlock *a = msgBlockCreate(0);
    MsgBlock *b = msgBlockCreate(0);
    // Only the length fields are set by hand, the blocks have no buffers: 0x8000 + 0x8001 is
    // 0x10001, which leaves 1 in sixteen bits.
    a->length = 0x8000;
    b->length = 0x8001;
    msgBlockSetNext(a, b);
    EXPECT_EQ(msgBlockChainLength(a), 1);
    msgBlockFreeChain(a);
}

TEST(MsgBlock, AppendToEmptyAndToEnd)
{
    MsgBlock *chain = nullptr;
    msgBlockAppend(&chain, blockOf({1}));
    // A whole chain can be appended; its links stay separate and in order.
    msgBlockAppend(&chain, chainOf({{2}, {3}}));
    EXPECT_EQ(linksOf(chain), (std::vector<Bytes>{{1}, {2}, {3}}));
    msgBlockFreeChain(chain);
}

TEST(MsgBlock, PeekTable)
{
    struct Case {
        uint16_t offset, n;
        Bytes want;
    };
    static const Case cases[] = {
        {0, 7, {1, 2, 3, 4, 5, 6, 7}},
        {1, 2, {2, 3}},          // byte 1 of the first link, byte 0 of the second
        {2, 3, {3, 4, 5}},       // offset equal to the first link's length
        {5, 10, {6, 7}},         // past the end: the smaller count
        {7, 1, {}},              // offset at the end
        {40, 1, {}},             // offset beyond the end
        {0, 0, {}},
        {3, 4, {4, 5, 6, 7}},    // spans three links
    };
    // Seven bytes in four links, one of them empty, so offsets have to be carried across a link
    // that holds nothing. Offset 3 is the second byte of the second link.
    MsgBlock *chain = chainOf({{1, 2}, {3, 4, 5}, {}, {6, 7}});
    for (const Case &c : cases) {
        uint8_t out[16];
        memset(out, 0xEE, sizeof out);
        uint16_t got = msgBlockChainPeek(chain, c.offset, out, c.n);
        EXPECT_EQ(Bytes(out, out + got), c.want) << "offset " << c.offset << " n " << c.n;
        // The marker right after the returned count must be untouched, even when more was asked
        // for than the chain holds.
        EXPECT_EQ(out[got], 0xEE) << "wrote past the count";
    }
    // All the peeks together must have left links and bytes as they were.
    EXPECT_EQ(linksOf(chain), (std::vector<Bytes>{{1, 2}, {3, 4, 5}, {}, {6, 7}}));
    msgBlockFreeChain(chain);
}

TEST(MsgBlock, ReadAndDiscardTable)
{
    struct Case {
        uint16_t n;
        bool discard;
        Bytes want;
        std::vector<Bytes> rest;
    };
    // In the third row reading 4 bytes frees the link {1, 2} and moves two bytes into the next,
    // which leaves {5}.
    static const Case cases[] = {
        {2, false, {1, 2}, {{3, 4, 5}, {6}}},          // exactly the first link: freed
        {1, false, {1}, {{2}, {3, 4, 5}, {6}}},        // partial: data advances
        {4, false, {1, 2, 3, 4}, {{5}, {6}}},
        {6, false, {1, 2, 3, 4, 5, 6}, {}},
        {100, false, {1, 2, 3, 4, 5, 6}, {}},          // more than held: stops at the end
        {0, false, {}, {{1, 2}, {3, 4, 5}, {6}}},
        {3, true, {1, 2, 3}, {{4, 5}, {6}}},
        {9, true, {1, 2, 3, 4, 5, 6}, {}},
    };
    for (const Case &c : cases) {
        // A new chain for each case, because both operations consume it. When everything is taken
        // the head is null, and freeing that is allowed.
        MsgBlock *chain = chainOf({{1, 2}, {3, 4, 5}, {6}});
        uint8_t out[16] = {0};
        uint16_t got = c.discard ? msgBlockChainDiscard(&chain, c.n) : msgBlockChainRead(&chain, out, c.n);
        EXPECT_EQ(got, c.want.size()) << "n " << c.n;
        if (!c.discard) {
            EXPECT_EQ(Bytes(out, out + got), c.want);
        }
        EXPECT_EQ(linksOf(chain), c.rest) << "n " << c.n;
        msgBlockFreeChain(chain);
    }
}

TEST(MsgBlock, ReadOfEmptyChainAndEmptyLinks)
{
    MsgBlock *chain = nullptr;
    uint8_t out[4];
    EXPECT_EQ(msgBlockChainRead(&chain, out, 4), 0);
    // Empty links in front are passed over and freed; they do not end the read.
    chain = chainOf({{}, {}, {9}});
    EXPECT_EQ(msgBlockChainRead(&chain, out, 4), 1);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(chain, nullptr);
}

TEST(MsgBlock, ChainFlattensIntoOneBufferInOrder)
{
    const struct {
        const char *name;
        std::vector<Bytes> links;
        Bytes flat;
    } cases[] = {
        {"links and an empty one", {{1, 2}, {}, {3, 4, 5}}, {1, 2, 3, 4, 5}},
        {"one link", {{7}}, {7}},
        {"empty links only", {{}, {}}, {}},
        {"no chain", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a wrong value, so a length of 0 must really have been written.
        uint16_t length = 0xFFFF;
        // Flattening takes over the chain, so only the returned buffer is left to free, and for no
        // bytes there is none.
        uint8_t *flat = msgBlockChainFlatten(chainOf(c.links), &length);
        ASSERT_EQ(length, c.flat.size());
        if (c.flat.empty()) {
            EXPECT_EQ(flat, nullptr);
            continue;
        }
        EXPECT_EQ(Bytes(flat, flat + length), c.flat);
        pfree(flat);
    }
}

struct HeaderCase {
    const char *name;
    uint16_t n;
    int odd;
    std::vector<uint16_t> slots;
    Bytes wire;
};

// With odd set, the first slot sends only its low byte: 0x00C3, 0x1234, 0xBEEF leave as C3 12 34
// BE EF. Without it every slot sends its high byte first, and an odd length cuts the last one
// short: 0x0056 sends just 00.
static const HeaderCase kHeaderCases[] = {
    {"odd three bytes", 3, 1, {0x0001, 0x00AB}, {0x01, 0x00, 0xAB}},
    {"even four bytes", 4, 0, {0x1234, 0x0001}, {0x12, 0x34, 0x00, 0x01}},
    {"odd five bytes", 5, 1, {0x00C3, 0x1234, 0xBEEF}, {0xC3, 0x12, 0x34, 0xBE, 0xEF}},
    {"even odd-length", 3, 0, {0x1234, 0x0056}, {0x12, 0x34, 0x00}},
};

TEST(MsgBlockHeader, LeavesBigEndian)
{
    for (const HeaderCase &c : kHeaderCases) {
        MsgBlock *chain = headerOf(c.n, c.odd, c.slots);
        uint8_t out[16];
        uint16_t got = msgBlockChainRead(&chain, out, 16);
        EXPECT_EQ(Bytes(out, out + got), c.wire) << c.name;
        EXPECT_EQ(chain, nullptr);
    }
}

TEST(MsgBlockHeader, CopiedTwiceIsConvertedOnce)
{
    for (const HeaderCase &c : kHeaderCases) {
        MsgBlock *chain = headerOf(c.n, c.odd, c.slots);
        // The plain block behind the header must come out unswapped.
        msgBlockAppend(&chain, blockOf({0x77}));
        Bytes want = c.wire;
        want.push_back(0x77);
        uint8_t out[16];
        // A second conversion would swap the words back, so 0x1234 would come out as 34 12 on the
        // second pass.
        for (int pass = 0; pass < 3; pass++) {
            uint16_t got = msgBlockChainPeek(chain, 0, out, 16);
            EXPECT_EQ(Bytes(out, out + got), want) << c.name << " peek " << pass;
        }
        // A duplicate of a converted block is not converted again either.
        MsgBlock *dup = msgBlockDupChain(chain);
        uint16_t got = msgBlockChainRead(&dup, out, 16);
        EXPECT_EQ(Bytes(out, out + got), want) << c.name << " dup";
        // Reading in two steps after the peeks still yields the wire bytes.
        got = msgBlockChainRead(&chain, out, 1);
        // The split after one byte falls inside a word of the even headers, which works because
        // the peeks have already put the bytes in wire order.
        got = (uint16_t)(got + msgBlockChainRead(&chain, out + 1, 15));
        EXPECT_EQ(Bytes(out, out + got), want) << c.name << " read";
        EXPECT_EQ(chain, nullptr);
    }
}

TEST(MsgBlockHeader, DuplicateBeforeConversionConvertsCorrectly)
{
    const HeaderCase &c = kHeaderCases[2];
    MsgBlock *h = headerOf(c.n, c.odd, c.slots);
    // The copy carries its own state of conversion: reading it must leave the original still to be
    // converted by its own read.
    MsgBlock *d = msgBlockDup(h);
    uint8_t out[8];
    uint16_t got = msgBlockChainRead(&d, out, 8);
    EXPECT_EQ(Bytes(out, out + got), c.wire);
    got = msgBlockChainRead(&h, out, 8);
    EXPECT_EQ(Bytes(out, out + got), c.wire);
}

TEST(MsgBlockHeaderDeath, FlattenOrPartialDiscardOfUnconvertedHeaderPanics)
{
    // In this style the child process starts the test binary again and does not just continue from
    // a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The panic ends the process with exit code 0, so only the text on stderr tells it from a
    // normal end.
    EXPECT_EXIT(
        {
            MsgBlock *h = headerOf(4, 0, {1, 2});
            msgBlockFlatten(h, 1);
        },
        testing::ExitedWithCode(0), "PANIC: mystery");
    EXPECT_EXIT(
        {
            MsgBlock *h = headerOf(4, 0, {1, 2});
            msgBlockChainDiscard(&h, 1);
        },
        testing::ExitedWithCode(0), "PANIC: mystery");
}

TEST(MsgBlockHeader, WholeDiscardAndFlattenAfterConversionAreFine)
{
    MsgBlock *h = headerOf(4, 0, {0x1234, 0x5678});
    msgBlockAppend(&h, blockOf({9}));
    // Dropping the complete header needs no conversion, since none of its bytes remain.
    EXPECT_EQ(msgBlockChainDiscard(&h, 4), 4); // whole header link
    EXPECT_EQ(linksOf(h), (std::vector<Bytes>{{9}}));
    msgBlockFreeChain(h);

    MsgBlock *g = headerOf(4, 0, {0x1234, 0x5678});
    uint8_t out[4];
    // The peek converts the block in place, after which flattening is allowed and gives big-endian
    // bytes.
    msgBlockChainPeek(g, 0, out, 4);
    uint8_t *flat = msgBlockFlatten(g, 1);
    EXPECT_EQ(Bytes(flat, flat + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
    pfree(flat);
}

TEST(MsgBlock, FlattenKeepsOrReplacesBuffer)
{
    MsgBlock *a = blockOf({1, 2, 3});
    uint8_t *orig = a->alloc;
    // The data already starts at the beginning of the buffer, so the same buffer is returned and
    // the block goes on owning it.
    EXPECT_EQ(msgBlockFlatten(a, 0), orig);
    EXPECT_EQ(a->data, orig);
    msgBlockFree(a);

    MsgBlock *chain = chainOf({{1, 2, 3, 4}});
    // Now the data starts one byte into the buffer. Flattening has to give a buffer that begins
    // with the live bytes, and the block's alloc and data must both follow it.
    msgBlockChainDiscard(&chain, 1);
    uint8_t *flat = msgBlockFlatten(chain, 0);
    EXPECT_EQ(chain->alloc, flat);
    EXPECT_EQ(chain->data, flat);
    EXPECT_EQ(Bytes(flat, flat + chain->length), (Bytes{2, 3, 4}));
    uint8_t *owned = msgBlockFlatten(chain, 1); // block record freed, caller owns buffer
    EXPECT_EQ(owned, flat);
    pfree(owned);
}

TEST(MsgBlock, DupIsDeepAndKeepsOrder)
{
    MsgBlock *chain = chainOf({{1, 2}, {3}, {}});
    // Moves the data position off the start of the buffer, so the duplicate has to copy from the
    // live data: it begins with 2 and its own data starts at its alloc.
    msgBlockChainDiscard(&chain, 1);
    MsgBlock *dup = msgBlockDupChain(chain);
    EXPECT_EQ(linksOf(dup), (std::vector<Bytes>{{2}, {3}, {}}));
    for (MsgBlock *d = dup, *c = chain; d; d = d->next, c = c->next) {
        // An empty link has no buffer in either chain, so its two null pointers would compare
        // equal.
        if (c->alloc != nullptr) {
            EXPECT_NE(d->alloc, c->alloc);
        }
        EXPECT_EQ(d->data, d->alloc);
    }
    dup->data[0] = 0x55;
    EXPECT_EQ(msgBlockData(chain)[0], 2);
    EXPECT_EQ(msgBlockDupChain(nullptr), nullptr);
    msgBlockFreeChain(chain);
    msgBlockFreeChain(dup);
}

TEST(MemHelpers, MemDupAndFreePointerArray)
{
    const char text[] = "abc";
    char *d = (char *)memDup(text, sizeof text);
    EXPECT_STREQ(d, "abc");
    // Each entry must come from the scheduler's memory or be null. Null entries are skipped, and
    // the freed ones are set to null.
    void *arr[3] = {d, nullptr, sched_alloc(4)};
    freePointerArray(arr, 3);
    EXPECT_EQ(arr[0], nullptr);
    EXPECT_EQ(arr[1], nullptr);
    EXPECT_EQ(arr[2], nullptr);
}

TEST(MemHelpers, VendorHeaderCopy)
{
    // The inline bytes lie right behind the header. With status 0 the copied payload points to
    // them although the source's own pointer is null; with status 5 the payload is null.
    struct {
        VendorMsgHeader h;
        uint8_t inline_[4];
    } msg = {{1, 2, 3, 4, 0, nullptr}, {9, 8, 7, 6}};
    VendorMsgHeader dst;
    memset(&dst, 0xAA, sizeof dst);
    EXPECT_EQ(vendorMsgCopyHeader(&dst, &msg.h), &dst);
    EXPECT_EQ(dst.type, 1);
    EXPECT_EQ(dst.length, 2);
    EXPECT_EQ(dst.seq, 3);
    EXPECT_EQ(dst.varId, 4);
    EXPECT_EQ(dst.status, 0);
    EXPECT_EQ(dst.payload, msg.inline_);
    msg.h.status = 5;
    vendorMsgCopyHeader(&dst, &msg.h);
    EXPECT_EQ(dst.status, 5);
    EXPECT_EQ(dst.payload, nullptr);
}

} // namespace
