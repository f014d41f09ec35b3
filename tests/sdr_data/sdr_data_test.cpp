// SdrData entries and the list that holds them, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "profiles/sdr_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Words in the processor's order, as the entries hold them.
void w16(Bytes &b, uint16_t v)
{
    // Copying the object's bytes keeps the processor's own byte order, so the expected bytes match
    // on either kind of machine.
    uint8_t p[2];
    memcpy(p, &v, 2);
    b.insert(b.end(), p, p + 2);
}
void w32(Bytes &b, uint32_t v)
{
    uint8_t p[4];
    memcpy(p, &v, 4);
    b.insert(b.end(), p, p + 4);
}

// A missing node or one without data gives an empty vector, so a comparison fails instead of
// reading through null.
Bytes nodeBytes(CmnSdrList l, uint16_t i)
{
    uint16_t n = 0;
    uint8_t *d = cmnSdrListGet(l, i, &n);
    return d ? Bytes(d, d + n) : Bytes{};
}

class SdrData : public ::testing::Test {
protected:
    void TearDown() override { cmnSdrListFree(&list_, pfree); }
    CmnSdrList list_ = nullptr;
};

TEST_F(SdrData, EntryAndItemBytes)
{
    // Starts at 9 so that the check for 0 proves the index was written.
    uint16_t at = 9;
    list_ = cmnSdrAddUuid32Entry(list_, 0x1101, &at);
    EXPECT_EQ(at, 0);
    Bytes e;
    // The first word is the entry's length without that word itself. The entry has 22 bytes, 18 of
    // head and 4 of UUID, so it holds 20.
    w16(e, 20);
    w16(e, 0x0100);
    w16(e, 22);
    w16(e, 1);
    w16(e, 22);
    w32(e, 0);
    w16(e, 0);
    w16(e, 2);
    w32(e, 0x1101);
    EXPECT_EQ(nodeBytes(list_, 0), e);

    // One empty item, then a value stored into it.
    cmnSdrAddAttribute(list_, 0, 0x0100, nullptr, 0);
    const Bytes value = {0x09, 0x01, 0x00, 0x25, 0x03, 'S', 'P', 'P'};
    ASSERT_EQ(cmnSdrStoreAttributeValue(list_, 0, 0, value.data(), (uint16_t)value.size()), 1);
    Bytes expect = e;
    // The entry grows to 22 + 12 + 8 = 42 bytes: the old entry, a 12-byte item head and the 8
    // bytes of the value.
    uint16_t total = (uint16_t)(22 + 12 + value.size());
    uint16_t count = 1;
    // The number of items sits at offset 14 of the entry and goes from 0 to 1.
    memcpy(expect.data() + 14, &count, 2);
    // An item's length word leaves itself out too: 12 + 8 - 2 = 18, written here as 10 plus the
    // value's size.
    w16(expect, (uint16_t)(10 + value.size()));
    w16(expect, 0x0101);
    w16(expect, 0x0100);
    w16(expect, 22);
    w16(expect, 1);
    w16(expect, 22);
    expect.insert(expect.end(), value.begin(), value.end());
    uint16_t lengthWord = (uint16_t)(total - 2); // the entry's length minus 2
    memcpy(expect.data(), &lengthWord, 2);
    EXPECT_EQ(nodeBytes(list_, 0), expect);

    const uint8_t *text = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(cmnSdrGetStringAttribute(list_, 0, 0x0100, &text, &n), 1);
    EXPECT_EQ(std::string((const char *)text, n), "SPP");
}

TEST_F(SdrData, KindsDoNotMix)
{
    list_ = cmnSdrAddUuid32Entry(list_, 0x110A, nullptr);
    const uint8_t u128[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint16_t at = 7;
    // The list already holds a 32-bit entry, so the 128-bit one is refused with null. The result
    // must not be assigned to list_, or the list, which is still intact, would be lost.
    EXPECT_EQ(cmnSdrCreateEmptySdrData(list_, CMN_SDR_KIND_UUID128, 0, u128, &at), nullptr);
    EXPECT_EQ(cmnSdrListCount(list_), 1);
    CmnSdrList other = cmnSdrCreateEmptySdrData(nullptr, CMN_SDR_KIND_UUID128, 0, u128, &at);
    ASSERT_NE(other, nullptr);
    // The same 18 bytes of head as in a 32-bit entry, followed by 16 bytes of UUID.
    EXPECT_EQ(other->length, 34);
    const uint8_t *back = nullptr;
    CmnSdrResult r{};
    ASSERT_EQ(cmnSdrGetEntryUuid128(other, 0, &back, &r), 1);
    EXPECT_EQ(memcmp(back, u128, 16), 0);
    // An entry reports code 22 until a record handle is set for it; afterwards it reports 0 with
    // supplier 1.
    EXPECT_EQ(r.code, 22);
    EXPECT_EQ(cmnSdrSetRecordHandle(other, CMN_SDR_KIND_UUID128, 0, u128, 0x10009), 1);
    ASSERT_EQ(cmnSdrGetEntryUuid128(other, 0, &back, &r), 1);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.supplier, 1);
    EXPECT_EQ(r.code2, 0);
    // Items of a 128-bit entry start behind its 16-byte UUID.
    cmnSdrAddAttribute(other, 0, 0x0004, nullptr, 0);
    cmnSdrAddAttribute(other, 0, 0x0100, nullptr, 0);
    uint16_t offset = 0;
    ASSERT_NE(cmnSdrGetAttributeItem(other, 0, 1, &offset), nullptr);
    // The first item has no value and takes just its 12-byte head, so the second starts at 46.
    EXPECT_EQ(offset, 34 + 12);
    // This list is not the fixture's, so TearDown would not free it.
    cmnSdrListFree(&other, pfree);
    EXPECT_EQ(other, nullptr);
}

TEST_F(SdrData, UintAttributesNeedTheirIdAndAValue)
{
    list_ = cmnSdrAddUuid32Entry(list_, 0x110E, nullptr);
    // A value starts with its own attribute id, and the getter compares that id with the one asked
    // for. The last row's value names 0x0005 under item 0x0004 and must therefore not be read as
    // 7.
    const struct {
        uint16_t id;
        Bytes value;
    } items[] = {
        {0x0311, {0x09, 0x03, 0x11, 0x09, 0x00, 0x05}},        // supported features 5
        {0x0009, {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x01, 0x06}},
        {0x0005, {}},                                          // absent at the peer
        {0x0004, {0x09, 0x00, 0x05, 0x09, 0x00, 0x07}},        // names another id
    };
    for (const auto &it : items)
        cmnSdrAddAttribute(list_, 0, it.id, it.value.empty() ? nullptr : it.value.data(),
                           (uint16_t)it.value.size());
    uint16_t count = 0;
    ASSERT_EQ(cmnSdrGetAttributeCount(list_, 0, &count), 1);
    // Items without a value count as well.
    EXPECT_EQ(count, 4);
    uint32_t v = 0;
    ASSERT_EQ(cmnSdrGetUintAttribute(list_, 0, 0x0311, &v), 1);
    EXPECT_EQ(v, 5u);
    ASSERT_EQ(cmnSdrGetUintAttribute(list_, 0, 0x0009, &v), 1);
    EXPECT_EQ(v, 0x110Eu); // the first scalar inside the sequences
    EXPECT_EQ(cmnSdrGetUintAttribute(list_, 0, 0x0005, &v), 0);
    EXPECT_EQ(cmnSdrGetUintAttribute(list_, 0, 0x0004, &v), 0);
    uint16_t id = 0;
    // This reads the id the item was added with, not the 0x0005 inside its value.
    ASSERT_EQ(cmnSdrGetAttributeId(list_, 0, 3, &id), 1);
    EXPECT_EQ(id, 0x0004);
    EXPECT_EQ(cmnSdrGetAttributeItem(list_, 0, 4, nullptr), nullptr);
}

TEST_F(SdrData, ListOperations)
{
    for (uint32_t u : {0x1101u, 0x1102u, 0x1103u})
        list_ = cmnSdrAddUuid32Entry(list_, u, nullptr);
    cmnSdrSetRecordHandle(list_, CMN_SDR_KIND_UUID32, 0x1102, nullptr, 0x10002);
    uint16_t at = 0;
    ASSERT_EQ(cmnSdrFindEntry(list_, CMN_SDR_KIND_UUID32, 0x1103, nullptr, &at), 1);
    EXPECT_EQ(at, 2);
    uint16_t copied = 0;
    // The copy of entry 1 goes to the end, at index 3, and does not take over the record handle
    // 0x10002.
    list_ = cmnSdrCopyEntry(list_, &copied, list_, 1);
    EXPECT_EQ(copied, 3);
    uint32_t h = 1;
    ASSERT_EQ(cmnSdrGetRecordHandle(list_, 3, &h), 1);
    EXPECT_EQ(h, 0u);
    // Entries whose handle is still 0 go: 0x1101, 0x1103 and the copy. Just 0x1102 is left.
    list_ = cmnSdrRemoveUnfoundEntries(list_);
    ASSERT_EQ(cmnSdrListCount(list_), 1);
    ASSERT_EQ(cmnSdrGetRecordHandle(list_, 0, &h), 1);
    EXPECT_EQ(h, 0x10002u);
    // The survivor was the second node, so its back link must be cleared now that it heads the
    // list.
    EXPECT_EQ(list_->prev, nullptr);

    list_ = cmnSdrListRemoveAt(list_, 5); // out of range: kept
    EXPECT_EQ(cmnSdrListCount(list_), 1);
    // The same block sits in two nodes, and one call must take out both. A node left behind would
    // still point to it when TearDown frees the list.
    uint8_t *shared = (uint8_t *)sched_zalloc(4);
    list_ = cmnSdrListAdd(list_, shared, 4);
    list_ = cmnSdrListAdd(list_, shared, 4);
    EXPECT_EQ(cmnSdrListCount(list_), 3);
    list_ = cmnSdrListRemoveData(list_, shared);
    EXPECT_EQ(cmnSdrListCount(list_), 1);
    const uint16_t key = 0x0100; // the entry's first word is its length, 20
    const uint16_t twenty = 20;
    // The comparison looks at the first word of a node's data, so 0x0100, the entry's second word,
    // is not found.
    EXPECT_EQ(cmnSdrListFind(list_, &key, cmnSdrUuid16Compare), nullptr);
    EXPECT_EQ(cmnSdrListFind(list_, &twenty, cmnSdrUuid16Compare), list_->data);
    EXPECT_EQ(cmnSdrListFind(list_, nullptr, cmnSdrUuid16Compare), nullptr);
    // A zero length makes the entry read as absent: its data comes back as null and its kind
    // cannot be read.
    ASSERT_EQ(cmnSdrSetEntryLength(list_, 0, 0), 1);
    EXPECT_EQ(cmnSdrListGet(list_, 0, nullptr), nullptr);
    EXPECT_EQ(cmnSdrGetEntryKind(list_, 0, &at), 0);
}

} // namespace
