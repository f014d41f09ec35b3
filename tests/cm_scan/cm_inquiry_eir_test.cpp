// Extended inquiry data of inquiry results: how much of it is significant,
// across the 32-byte blocks; and the joining of names read in parts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_identity_name.h"
#include "drivers/profile_managers/connection_manager/cm_inquiry_eir.h"
#include "drivers/scheduler/sched.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The data in blocks as the device manager hands it up: `blocks` blocks of
// 32 bytes, zero beyond the data.
struct Blocks {
    explicit Blocks(const Bytes &data, int blocks = -1)
    {
        // Without a count the data is rounded up to whole blocks, 42 bytes giving 2. A smaller
        // count cuts the data off, a larger one adds zero blocks; it must not exceed
        // HCI_EV_NAME_BLOCKS.
        int n = blocks >= 0 ? blocks : (int)((data.size() + 31) / 32);
        for (int b = 0; b < n; b++) {
            memset(store[b], 0, 32);
            for (size_t i = 0; i < 32 && b * 32 + i < data.size(); i++)
                store[b][i] = data[b * 32 + i];
            ptr[b] = store[b];
        }
    }
    uint8_t store[HCI_EV_NAME_BLOCKS][32];
    // Blocks not handed up stay null, which is how a missing block looks to the code under test.
    uint8_t *ptr[HCI_EV_NAME_BLOCKS] = {};
};

Bytes structures(const std::vector<size_t> &dataLengths)
{
    Bytes b;
    for (size_t n : dataLengths) {
        // The length byte counts the type byte but not itself, so n data bytes take n + 2: {5, 3}
        // makes 7 + 5 = 12.
        b.push_back((uint8_t)(n + 1));
        b.push_back(0xFF);
        for (size_t i = 0; i < n; i++)
            b.push_back((uint8_t)(i + 1));
    }
    return b;
}

TEST(InquiryEir, SignificantLength)
{
    Bytes full = structures({100, 100, 34});        // 102 + 102 + 36 = 240
    Bytes over = structures({100, 100, 35});        // the last ends at byte 240
    Bytes split = structures({40});                 // 42 bytes, crossing into block 2
    // Only whole structures count. With 35 data bytes the last one needs 102 + 102 + 37 = 241
    // bytes, so the length falls back to 204; 42 bytes with one block present give 0.
    const struct {
        const char *what;
        Bytes data;
        int blocks;
        uint16_t length;
    } cases[] = {
        {"first length byte 0", Bytes{0x00, 0x05, 0x09}, -1, 0},
        {"no blocks", Bytes{}, 0, 0},
        {"all 240 bytes", full, -1, 240},
        {"a structure ending beyond byte 240 and what follows", over, -1, 204},
        {"zero padding ends the data", structures({5, 3}), 8, 12},
        {"a structure reaching into a missing block", split, 1, 0},
        {"a structure crossing into a present block", split, 2, 42},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Blocks b(c.data, c.blocks);
        uint16_t n = cmInquiryEirLength(b.ptr);
        EXPECT_EQ(n, c.length);
        uint8_t *copy = cmInquiryEirCopy(b.ptr, n);
        if (n == 0) {
            EXPECT_EQ(copy, nullptr);
        } else {
            ASSERT_NE(copy, nullptr);
            // The copy is one contiguous run, so the bytes on both sides of a block edge must join
            // up.
            EXPECT_EQ(Bytes(copy, copy + n), Bytes(c.data.begin(), c.data.begin() + n));
        }
        pfree(copy);
    }
}

TEST(NameJoin, PartsJoinedUpToFortyCharacters)
{
    std::string seventy;
    for (int i = 0; i < 70; i++)
        seventy.push_back((char)('A' + i % 26));
    uint8_t p[3][32] = {};
    memcpy(p[0], seventy.data(), 32);
    memcpy(p[1], seventy.data() + 32, 32);
    memcpy(p[2], seventy.data() + 64, 6);
    // The other five pointers are null and end the name.
    const uint8_t *parts[8] = {p[0], p[1], p[2]};
    char out[CM_NAME_MAX + 1];
    // Filled with a non-zero character so that a terminator not written by the join would show.
    memset(out, 'x', sizeof out);
    // 32 characters of the first part and 8 of the second; the third is not reached.
    EXPECT_EQ(cmNameJoin(parts, 8, out), 40);
    EXPECT_EQ(std::string(out), seventy.substr(0, 40));

    uint8_t shortPart[32] = {'P', 'h', 'o', 'n', 'e'};
    const uint8_t *one[8] = {shortPart};
    // The name ends at the first zero inside a part, not at the part's 32 bytes.
    EXPECT_EQ(cmNameJoin(one, 8, out), 5);
    EXPECT_STREQ(out, "Phone");
    const uint8_t *none[8] = {};
    EXPECT_EQ(cmNameJoin(none, 8, out), 0);
    EXPECT_STREQ(out, "");
}

} // namespace
