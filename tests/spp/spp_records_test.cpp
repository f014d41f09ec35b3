// The built-in service records byte for byte, and the copy of a record the
// application supplies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "profiles/spp_records.h"
#include "tests/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes. Spaces are skipped between pairs only, so a pair must not
// be split: "0900 35" gives 09 00 35.
Bytes hex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return b;
}

// Everything but the UUID and the name is the same in all four.
std::string record(const std::string &uuid, uint8_t channel, const std::string &nameHex, size_t nameLength)
{
    // Room for two digits and the terminator, so channel and name length must each fit in one
    // byte.
    char ch[3], ll[3];
    snprintf(ch, sizeof ch, "%02X", channel);
    snprintf(ll, sizeof ll, "%02zX", nameLength);
    // The fixed part with the UUID is 44 bytes when the name is empty. The length bytes inside
    // must agree with what follows: 11 hex is 17, for the 1C byte and 16 UUID bytes.
    return "090001 3511 1C" + uuid + " 090004 350C 3503190100 350519000308" + ch + " 090100 25" + ll + nameHex;
}

struct BuiltinCase {
    const char *name;
    uint8_t channel;
    const char *uuid;
    const char *nameHex;
    size_t length;
};

const BuiltinCase kBuiltins[] = {
    {"iphone", 3, "EC884348CD4140A29727575D50BF1FD3", "", 44},
    {"android", 30, "4DE17A0052CB11E6BDF40800200C9A66", "", 44},
    {"hicar35", 1, "0000FE3500001000800000805F9B34FB", "68696361723335", 51},
    {"hicar36", 7, "0000FE3600001000800000805F9B34FB", "68696361723336", 51},
};

TEST(SppRecords, BuiltinRecordsByName)
{
    for (const BuiltinCase &c : kBuiltins) {
        uint16_t length = 0;
        uint8_t *rec = sppBuildBuiltinRecord(c.name, c.channel, &length);
        ASSERT_NE(rec, nullptr) << c.name;
        // Subtracting the 44 bytes leaves the name length, such as 51 - 44 = 7.
        Bytes want = hex(record(c.uuid, c.channel, c.nameHex, (c.length - 44)));
        // Checks the table row against itself first, so a mistyped row fails here and not as a
        // wrong record.
        ASSERT_EQ(want.size(), c.length) << c.name;
        EXPECT_EQ(Bytes(rec, rec + length), want) << c.name;
        pfree(rec);
    }
}

TEST(SppRecords, UnknownNameRegistersNothing)
{
    LogCapture log;
    // One name extends a known one and another is cut short, so matching by prefix would fail the
    // test.
    for (const char *name : {"carplay", "iphone2", "", "hicar3"}) {
        uint16_t length = 0;
        EXPECT_EQ(sppBuildBuiltinRecord(name, 3, &length), nullptr) << name;
    }
    EXPECT_EQ(log.count("sdsRegisterReqSend error: cur rf register unknow server name, so skip"), 4);
}

struct OwnCase {
    uint16_t length;
    uint16_t offset;
    bool kept;
};

TEST(SppRecords, OwnRecordTakesTheChannelOnlyInside)
{
    // Valid offsets run from 0 to length - 1: for length 10, 9 is kept and 10 is refused. An empty
    // record has no valid offset.
    const OwnCase cases[] = {{10, 0, true}, {10, 9, true}, {10, 10, false}, {10, 0xFFFF, false}, {0, 0, false}};
    for (const OwnCase &c : cases) {
        // The filler differs from channel 5, so the one changed byte shows up in the comparison.
        Bytes src(c.length, 0xAA);
        uint8_t *rec = sppCopyOwnRecord(src.data(), c.length, c.offset, 5);
        EXPECT_EQ(rec != nullptr, c.kept) << c.length << " " << c.offset;
        if (!rec)
            continue;
        Bytes want = src;
        want[c.offset] = 5;
        EXPECT_EQ(Bytes(rec, rec + c.length), want);
        pfree(rec);
    }
}

} // namespace
