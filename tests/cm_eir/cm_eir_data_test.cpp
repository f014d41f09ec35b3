// The extended inquiry response built from its record: the response vectors,
// the FEC rule against the packet sizes, and the UUID list kept from service
// records as they are noted, registered and removed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_eir_data.h"
#include "drivers/scheduler/sched.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A service record (attribute list) whose ServiceClassIDList holds the given
// UUID elements (each a complete data element), with an attribute before it.
Bytes service_record(const std::vector<Bytes> &uuids)
{
    Bytes list;
    for (const Bytes &u : uuids)
        list.insert(list.end(), u.begin(), u.end());
    Bytes attrs = {0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x01};  // ServiceRecordHandle
    attrs.insert(attrs.end(), {0x09, 0x00, 0x01, 0x35, (uint8_t)list.size()});
    attrs.insert(attrs.end(), list.begin(), list.end());
    Bytes rec = {0x35, (uint8_t)attrs.size()};
    rec.insert(rec.end(), attrs.begin(), attrs.end());
    return rec;
}

Bytes uuid16(uint16_t v) { return {0x19, (uint8_t)(v >> 8), (uint8_t)v}; }
Bytes uuid32(uint32_t v) { return {0x1A, (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }
Bytes uuid128(uint8_t tag)
{
    Bytes b = {0x1C};
    for (int i = 0; i < 16; i++)
        b.push_back((uint8_t)(tag + i));
    return b;
}

// One EIR data structure as the test's own walker reads it.
struct Structure {
    uint8_t type;
    Bytes data;
};

// Walks the response; fails the test when a structure runs past its end.
std::vector<Structure> walk(const Bytes &eir)
{
    std::vector<Structure> out;
    size_t at = 0;
    while (at < eir.size()) {
        uint8_t len = eir[at];
        EXPECT_GT(len, 0) << "zero length at " << at;
        EXPECT_LE(at + 1 + len, eir.size()) << "structure past the end at " << at;
        if (len == 0 || at + 1 + len > eir.size())
            break;
        out.push_back({eir[at + 1], Bytes(eir.begin() + at + 2, eir.begin() + at + 1 + len)});
        at += 1 + len;
    }
    return out;
}

class EirRecord : public ::testing::Test {
protected:
    void TearDown() override { cmEirRecordFree(rec_); }

    void set_name(const std::string &name)
    {
        pfree(rec_->name);
        rec_->name = static_cast<char *>(sched_alloc(name.size() + 1));
        memcpy(rec_->name, name.c_str(), name.size() + 1);
    }
    void set_mfr(uint16_t options, const Bytes &data)
    {
        pfree(rec_->mfrData);
        rec_->options = options;
        rec_->mfrLength = (uint8_t)data.size();
        rec_->mfrData = static_cast<uint8_t *>(sched_alloc(data.size()));
        memcpy(rec_->mfrData, data.data(), data.size());
    }
    // Notes and registers a service; returns whether the response is due.
    int add_service(uint32_t handle, const std::vector<Bytes> &uuids)
    {
        Bytes r = service_record(uuids);
        cmEirNoteServiceUuids(rec_, r.data(), (uint16_t)r.size());
        return cmEirAddService(rec_, handle);
    }
    Bytes build()
    {
        uint8_t out[CM_EIR_MAX];
        memset(out, 0xEE, sizeof out);
        uint16_t n = cmEirBuild(rec_, out);
        EXPECT_LE(n, CM_EIR_MAX);
        return Bytes(out, out + n);
    }

    CmEirRecord *rec_ = cmEirRecordNew();
};

TEST_F(EirRecord, SevenCharacterNameAloneIsNineBytesWithFec)
{
    set_name("Hux Car");
    Bytes eir = build();
    Bytes want = {0x08, 0x09, 'H', 'u', 'x', ' ', 'C', 'a', 'r'};
    EXPECT_EQ(eir, want);
    EXPECT_EQ(cmEirFecRequired((uint16_t)eir.size()), 1);
}

TEST_F(EirRecord, EmptyRecordGivesEmptyResponseWithoutFec)
{
    EXPECT_TRUE(build().empty());
    EXPECT_EQ(cmEirFecRequired(0), 0);
}

// FEC is asked for exactly when the DM packet of the response needs no more
// slots than the DH packet: payloads DM1 17, DH1 27, DM3 121, DH3 183, DM5
// 224, DH5 339 bytes.
TEST(EirFec, FollowsThePacketSlotsForEveryLength)
{
    auto slots = [](uint16_t n, const uint16_t cap[3]) {
        return n <= cap[0] ? 1 : n <= cap[1] ? 3 : n <= cap[2] ? 5 : 7;
    };
    const uint16_t dm[3] = {17, 121, 224}, dh[3] = {27, 183, 339};
    for (uint16_t n = 1; n <= CM_EIR_MAX; n++)
        EXPECT_EQ(cmEirFecRequired(n), slots(n, dm) == slots(n, dh) ? 1 : 0) << "length " << n;
    const struct {
        uint16_t length;
        uint8_t fec;
    } fixed[] = {{20, 0}, {100, 1}, {200, 1}, {230, 0}, {17, 1}, {18, 0}, {27, 0}, {28, 1},
                 {121, 1}, {122, 0}, {183, 0}, {184, 1}, {224, 1}, {225, 0}, {240, 0}};
    for (const auto &f : fixed)
        EXPECT_EQ(cmEirFecRequired(f.length), f.fec) << "length " << f.length;
}

TEST_F(EirRecord, UuidListsInOrderWithoutRepeatsAndThirtyTwoBitShortForm)
{
    EXPECT_EQ(add_service(0x10001, {uuid16(0x111E), uuid16(0x1203)}), 1);
    EXPECT_EQ(add_service(0x10002, {uuid16(0x111E), uuid32(0x0000110B), uuid32(0x12345678)}), 1);
    EXPECT_EQ(add_service(0x10003, {uuid128(0xA0)}), 1);
    set_name("Car");
    auto s = walk(build());
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].type, 0x03);
    EXPECT_EQ(s[0].data, (Bytes{0x1E, 0x11, 0x03, 0x12, 0x0B, 0x11}));
    EXPECT_EQ(s[1].type, 0x05);
    EXPECT_EQ(s[1].data, (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(s[2].type, 0x07);
    Bytes want128;
    for (int i = 15; i >= 0; i--)
        want128.push_back((uint8_t)(0xA0 + i));
    EXPECT_EQ(s[2].data, want128);
    EXPECT_EQ(s[3].type, 0x09);
    EXPECT_EQ(s[3].data, (Bytes{'C', 'a', 'r'}));
}

// Where the manufacturer data goes and what is cut when space runs out.
TEST_F(EirRecord, ManufacturerDataPlacementAndCutting)
{
    const std::string name = "Head Unit";
    const struct {
        const char *what;
        uint16_t options;
        size_t mfrLength;
        size_t uuid16s;
        std::vector<uint8_t> types;  // structure types in order
        std::vector<size_t> lengths; // their data lengths
    } cases[] = {
        {"after the name", 1, 4, 0, {0x09, 0xFF}, {9, 4}},
        {"first", 2, 4, 0, {0xFF, 0x09}, {4, 9}},
        {"first, 238 bytes: nothing else fits", 2, 238, 1, {0xFF}, {238}},
        {"first, 5 bytes left for three new 16-bit UUIDs", 2, 233, 3, {0xFF, 0x02}, {233, 2}},
        {"first, 218 bytes: the name is shortened", 2, 218, 0, {0xFF, 0x08}, {218, 18}},
        {"after the name, cut to what is left", 1, 238, 0, {0x09, 0xFF}, {9, 227}},
        {"invalid options: no manufacturer data", 3, 4, 0, {0x09}, {9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmEirRecordFree(rec_);
        rec_ = cmEirRecordNew();
        for (size_t i = 0; i < c.uuid16s; i++)
            add_service((uint32_t)(0x10000 + i), {uuid16((uint16_t)(0x1100 + i))});
        set_name(c.mfrLength == 218 ? std::string(30, 'n') : name);
        Bytes mfr(c.mfrLength);
        for (size_t i = 0; i < mfr.size(); i++)
            mfr[i] = (uint8_t)i;
        set_mfr(c.options, mfr);
        Bytes eir = build();
        auto s = walk(eir);
        ASSERT_EQ(s.size(), c.types.size());
        for (size_t i = 0; i < s.size(); i++) {
            EXPECT_EQ(s[i].type, c.types[i]) << i;
            EXPECT_EQ(s[i].data.size(), c.lengths[i]) << i;
            if (s[i].type == 0xFF) {
                EXPECT_EQ(s[i].data, Bytes(mfr.begin(), mfr.begin() + s[i].data.size()));
            }
        }
    }
}

TEST_F(EirRecord, ManyLongUuidsMakeAnIncompleteListAndAShortenedName)
{
    // 15 UUIDs of 16 bytes: 14 fit (2 + 224 bytes), the name gets the rest.
    std::vector<Bytes> uuids;
    for (int i = 0; i < 15; i++)
        uuids.push_back(uuid128((uint8_t)(i * 16)));
    add_service(0x10001, uuids);
    set_name("A head unit with a long name");
    Bytes eir = build();
    auto s = walk(eir);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, 0x06);
    EXPECT_EQ(s[0].data.size(), 14u * 16);
    EXPECT_EQ(s[1].type, 0x08);
    EXPECT_EQ(s[1].data, (Bytes{'A', ' ', 'h', 'e', 'a', 'd', ' ', 'u', 'n', 'i', 't', ' '}));
    EXPECT_EQ(eir.size(), 240u);
}

// Several long UUIDs in one entry need more than one 64-byte unit at once;
// adding and removing such entries in any order keeps the list whole.
TEST_F(EirRecord, LongEntriesGrowAndShrinkTheList)
{
    std::vector<Bytes> big, small = {uuid16(0x1101)};
    for (int i = 0; i < 5; i++)
        big.push_back(uuid128((uint8_t)(0x10 * i)));
    EXPECT_EQ(add_service(1, big), 1);
    EXPECT_EQ(add_service(2, small), 1);
    EXPECT_EQ(add_service(3, {uuid128(0x90), uuid128(0xA0), uuid128(0xB0), uuid128(0xC0)}), 1);
    EXPECT_EQ(rec_->uuidListLength, (6 + 5 * 17) + (6 + 3) + (6 + 4 * 17));
    auto s = walk(build());
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].data, (Bytes{0x01, 0x11}));
    EXPECT_EQ(s[1].data.size(), 9u * 16);

    EXPECT_EQ(cmEirRemoveService(rec_, 1), 1);
    s = walk(build());
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].data.size(), 4u * 16);
    EXPECT_EQ(s[1].data[0], 0x90 + 15);
    EXPECT_EQ(cmEirRemoveService(rec_, 7), 0);
    EXPECT_EQ(cmEirRemoveService(rec_, 3), 1);
    EXPECT_EQ(cmEirRemoveService(rec_, 2), 1);
    EXPECT_EQ(rec_->uuidList, nullptr);
    EXPECT_TRUE(build().empty());
}

TEST_F(EirRecord, KnownUuidsAddTheEntryWithoutARewrite)
{
    EXPECT_EQ(add_service(1, {uuid16(0x111E)}), 1);
    EXPECT_EQ(add_service(2, {uuid16(0x111E), uuid32(0x0000111E)}), 0);
    EXPECT_EQ(rec_->uuidListLength, (6 + 3) + (6 + 6));
    // The shared UUID stays listed while one service still has it.
    EXPECT_EQ(cmEirRemoveService(rec_, 1), 1);
    auto s = walk(build());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].data, (Bytes{0x1E, 0x11}));
}

TEST_F(EirRecord, ALaterNoteReplacesPendingDataOfAnEarlierOne)
{
    Bytes a = service_record({uuid16(0x1111)}), b = service_record({uuid16(0x2222)});
    cmEirNoteServiceUuids(rec_, a.data(), (uint16_t)a.size());
    cmEirNoteServiceUuids(rec_, b.data(), (uint16_t)b.size());
    EXPECT_EQ(cmEirAddService(rec_, 9), 1);
    auto s = walk(build());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].data, (Bytes{0x22, 0x22}));
    // Without pending data a registration adds nothing.
    EXPECT_EQ(cmEirAddService(rec_, 10), 0);
    EXPECT_EQ(rec_->uuidListLength, 6 + 3);
}

TEST_F(EirRecord, RecordsWithoutAUsableClassListNoteNothing)
{
    Bytes good = service_record({uuid16(0x1108)});
    const struct {
        const char *what;
        Bytes record;
    } cases[] = {
        {"truncated inside the list", Bytes(good.begin(), good.end() - 1)},
        {"no class list", {0x35, 0x05, 0x09, 0x00, 0x04, 0x35, 0x00}},
        {"not an attribute list", {0x25, 0x02, 'h', 'i'}},
        {"empty", {}},
        {"only non-UUID elements", service_record({{0x08, 0x01}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmEirNoteServiceUuids(rec_, c.record.data(), (uint16_t)c.record.size());
        EXPECT_EQ(cmEirAddService(rec_, 1), 0);
        EXPECT_EQ(rec_->uuidListLength, 0);
    }
}

} // namespace
