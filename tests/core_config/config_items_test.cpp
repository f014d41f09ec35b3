// Typed items and pair-list operations.
#include <cstring>

#include "config_fixture.h"
#include "core/text_utils.h"
#include "stack/common/sc_db_file.h"

namespace {

// Checks the typed layer above the plain key and value store: items read and written by number,
// the numbered pair list, and lookups by device address. Most tests write through one layer and
// look through the other, so that both the stored text and the converted value are pinned down.
// The pair count limits which list entries can be read; it comes from pairlisttotal unless
// g_fakePairCount is set to zero or more. PairListTest starts with three known entries, while the
// other fixture tests start with an empty table.
BdAddr addr(uint16_t nap, uint8_t uap, uint32_t lap)
{
    BdAddr a{};
    a.nap = nap;
    a.uap = uap;
    a.lap = lap;
    return a;
}

// Compares field by field, so padding bytes in the structure cannot affect the result.
bool same(const BdAddr &a, const BdAddr &b)
{
    return a.nap == b.nap && a.uap == b.uap && a.lap == b.lap;
}

TEST_F(ConfigTest, LastAddressItem)
{
    struct Case {
        const char *stored;
        int result;
        BdAddr want;
    };
    // Preset in the output before each read; a failed read must leave these values untouched.
    const BdAddr keep = addr(0xDEAD, 0xBE, 0xEF);
    // The text must be 14 characters long and contain colons, but their places are not fixed:
    // "0011:2233:4455" is split at the colons, and 0x2233 is cut to the 8-bit uap 0x33.
    const Case cases[] = {
        {"0011:22:334455", CONFIG_OK, addr(0x0011, 0x22, 0x334455)},
        {"A0b1:C2:d3E4f5", CONFIG_OK, addr(0xA0B1, 0xC2, 0xD3E4F5)},
        {"0011:22:33445", CONFIG_FAIL, keep},   // 13 characters
        {"0011:22:3344556", CONFIG_FAIL, keep}, // 15
        {"00112233445566", CONFIG_FAIL, keep},  // 14 without ':'
        {"0011:2233:4455", CONFIG_OK, addr(0x0011, 0x33, 0x4455)},
        {"", CONFIG_FAIL, keep},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        // Goes through the plain store, which takes any text, so that malformed addresses reach
        // the typed reader.
        dovra_config_write(1, "lastaddr", c.stored);
        BdAddr out = keep;
        EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_LAST_ADDR, &out, sizeof out), c.result);
        EXPECT_TRUE(same(out, c.want));
    }

    BdAddr w = addr(0x1A2B, 0x3C, 0x4D5E6F);
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &w, sizeof w), CONFIG_OK);
    EXPECT_EQ(read(1, "lastaddr"), "1A2B:3C:4D5E6F");
    LogCapture log;
    // Writing the address already stored counts as success and leaves a log line instead of a
    // change.
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &w, sizeof w), CONFIG_OK);
    EXPECT_TRUE(log.contains("Cur connect Addr is The last addr"));
    BdAddr zero{};
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &zero, sizeof zero), CONFIG_OK);
    // A zero address is stored as formatted text here, whereas a zero pair entry is cleared to
    // empty strings.
    EXPECT_EQ(read(1, "lastaddr"), "0000:00:000000");
}

TEST_F(ConfigTest, TextItems)
{
    char out[64];
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PIN, out, sizeof out), CONFIG_FAIL);
    // Two limits apply in turn: of 27 characters given, 23 are stored, and a read returns at most
    // 19 of those.
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_PIN, "123456789012345678901234567", 27), CONFIG_OK);
    EXPECT_EQ(read(1, "passkey"), "12345678901234567890123"); // first 23
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PIN, out, sizeof out), CONFIG_OK);
    EXPECT_STREQ(out, "1234567890123456789"); // at most 19 read
    dovra_write_configure(CONFIG_ITEM_PIN, "0000", 4);
    // Four digits need five bytes with the closing NUL. A buffer that is too small makes the read
    // fail rather than shorten the PIN.
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PIN, out, 4), CONFIG_FAIL); // not shorter than out
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PIN, out, 5), CONFIG_OK);
    EXPECT_STREQ(out, "0000");
    dovra_config_write(1, "passkey", "");
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PIN, out, sizeof out), CONFIG_FAIL);

    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_COM, "/dev", 4), CONFIG_OK);
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_COM, out, sizeof out), CONFIG_OK);
    EXPECT_STREQ(out, "/dev");
    dovra_write_configure(CONFIG_ITEM_COM, "abc", 3);
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_COM, out, sizeof out), CONFIG_FAIL);
    // The length 40 exceeds the 28 characters of the text, so the writer stops at the NUL, and
    // then keeps the first 23 characters.
    dovra_write_configure(CONFIG_ITEM_COM, "/dev/ttyS1234567890123456789", 40);
    EXPECT_EQ(read(1, "com"), "/dev/ttyS12345678901234");

    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_LOCAL_NAME, out, sizeof out), CONFIG_FAIL);
    // The length bounds the text; the NULs after it are not stored.
    char name[41] = "My Car";
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_LOCAL_NAME, name, sizeof name), CONFIG_OK);
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_LOCAL_NAME, out, sizeof out), CONFIG_OK);
    EXPECT_STREQ(out, "My Car");

    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_LAST_NAME, "Phone X", 7), CONFIG_OK);
    EXPECT_EQ(read(1, "lastname"), "Phone X");
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_LAST_NAME, out, sizeof out), CONFIG_OK);

    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PIN, nullptr, 8), CONFIG_FAIL);
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PIN, out, 0), CONFIG_FAIL);
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_PIN, nullptr, 4), CONFIG_FAIL);
    EXPECT_EQ(dovra_read_configure(99, out, sizeof out), CONFIG_FAIL);
}

TEST_F(ConfigTest, NumberItems)
{
    struct Case {
        int item;
        const char *key;
    };
    const Case cases[] = {
        {CONFIG_ITEM_BAUDRATE, "baudrate"}, {CONFIG_ITEM_AUTOCONNECT, "autoconnect"},
        {CONFIG_ITEM_AUTOANSWER, "autoanswer"}, {CONFIG_ITEM_PAIR_COUNT, "pairlisttotal"},
        {CONFIG_ITEM_PARITY, "parity"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        int v = 1234;
        EXPECT_EQ(dovra_read_configure(c.item, &v, sizeof v), CONFIG_FAIL);
        // A failed read normally leaves the caller's value alone; auto-answer is the exception and
        // sets 0 while still reporting failure.
        EXPECT_EQ(v, c.item == CONFIG_ITEM_AUTOANSWER ? 0 : 1234); // auto-answer: 0 when missing
        int w = 7;
        EXPECT_EQ(dovra_write_configure(c.item, &w, sizeof w), CONFIG_OK);
        EXPECT_EQ(read(1, c.key), "7");
        EXPECT_EQ(dovra_read_configure(c.item, &v, sizeof v), CONFIG_OK);
        EXPECT_EQ(v, 7);
        // The size argument sets how many bytes are filled, so the same item can be read into an
        // int or a single byte.
        uint8_t b = 0;
        EXPECT_EQ(dovra_read_configure(c.item, &b, 1), CONFIG_OK);
        EXPECT_EQ(b, 7);
    }
    int v = 99;
    // A stored baud rate of 0 is treated like no setting: the read fails and v keeps its 99.
    dovra_config_write(1, "baudrate", "0");
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_BAUDRATE, &v, sizeof v), CONFIG_FAIL);
    EXPECT_EQ(v, 99);
    uint32_t baud = 921600;
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_BAUDRATE, &baud, sizeof baud), CONFIG_OK);
    EXPECT_EQ(read(1, "baudrate"), "921600");
}

TEST_F(ConfigTest, PairEntryItem)
{
    char name[CONFIG_PAIR_NAME_READ];
    ConfigPairEntry e{};
    e.index = 0;
    e.name = name;
    // The fake count is -1 and pairlisttotal is not set, so the count is 0 and even index 0 is out
    // of range.
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PAIR_ENTRY, &e, sizeof e), CONFIG_FAIL); // count 0

    char longName[] = "A name that is much longer than forty characters in all";
    ConfigPairEntry w{};
    w.index = 1;
    w.name = longName;
    w.addr = addr(0x0011, 0x22, 0x334455);
    // Writing is not bound by the count: index 1 is accepted while the count is still 0.
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_PAIR_ENTRY, &w, sizeof w), CONFIG_OK);
    // Pair list addresses are 12 hex digits without colons, unlike the 14-character form of
    // lastaddr.
    EXPECT_EQ(read(2, "addr1"), "001122334455");
    EXPECT_EQ(read(2, "name1"), std::string(longName, 40));

    g_fakePairCount = 1;
    e.index = 1;
    // Valid indexes run from 0 to count - 1, so entry 1 becomes readable when the count rises to
    // 2.
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PAIR_ENTRY, &e, sizeof e), CONFIG_FAIL); // not below count
    g_fakePairCount = 2;
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PAIR_ENTRY, &e, sizeof e), CONFIG_OK);
    EXPECT_TRUE(same(e.addr, w.addr));
    EXPECT_EQ(std::string(name), std::string(longName, 40));

    ConfigPairEntry noName = w;
    // A null name is refused together with a real address, but accepted below with a zero address,
    // where it means clearing the entry.
    noName.name = nullptr;
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_PAIR_ENTRY, &noName, sizeof noName), CONFIG_FAIL);
    ConfigPairEntry clear{};
    clear.index = 1;
    EXPECT_EQ(dovra_write_configure(CONFIG_ITEM_PAIR_ENTRY, &clear, sizeof clear), CONFIG_OK);
    EXPECT_EQ(read(2, "addr1"), "");
    EXPECT_EQ(read(2, "name1"), "");
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PAIR_ENTRY, &e, sizeof e), CONFIG_FAIL); // empty name
    // Without a name buffer the empty name no longer matters, so this read gets as far as the
    // empty address and fails there.
    e.name = nullptr;
    EXPECT_EQ(dovra_read_configure(CONFIG_ITEM_PAIR_ENTRY, &e, sizeof e), CONFIG_FAIL); // empty address
}

class PairListTest : public ConfigTest {
protected:
    void SetUp() override
    {
        // Has to run first: it empties the table and sets the fake count to -1, so that the
        // pairlisttotal of 3 written below is what the list functions use.
        ConfigTest::SetUp();
        ASSERT_EQ(write_name_addr_to_index(0, "000000000001", "Zero"), 1);
        ASSERT_EQ(write_name_addr_to_index(1, "00000000000A", "One"), 1);
        ASSERT_EQ(write_name_addr_to_index(2, "0000000000BB", "Two"), 1);
        dovra_config_write_int(1, "pairlisttotal", 3);
    }
};

TEST_F(PairListTest, IndexGuards)
{
    BdAddr a{};
    char text[20], name[CONFIG_PAIR_NAME_READ];
    EXPECT_EQ(get_addr_by_index(-1, &a), 0);
    EXPECT_EQ(get_addr_by_index(3, &a), 0);
    EXPECT_EQ(get_name_addr_by_index(-1, text, name), 0);
    EXPECT_EQ(get_name_addr_by_index(3, text, name), 0);
    EXPECT_EQ(write_name_addr_to_index(-1, "000000000001", "x"), 0);
    EXPECT_EQ(write_name_addr_to_index(0, nullptr, "x"), 0);
    EXPECT_EQ(write_name_addr_to_index(0, "000000000001", nullptr), 0);

    ASSERT_EQ(get_addr_by_index(2, &a), 1);
    EXPECT_TRUE(same(a, addr(0, 0, 0xBB)));
    ASSERT_EQ(get_name_addr_by_index(1, text, name), 1);
    EXPECT_STREQ(text, "00000000000A");
    EXPECT_STREQ(name, "One");
    // Both outputs are optional; with two null pointers the call just tells whether the entry can
    // be read.
    EXPECT_EQ(get_name_addr_by_index(1, nullptr, nullptr), 1);

    // Five digits instead of twelve: the index is in range, but the text cannot be turned into an
    // address.
    dovra_config_write(2, "addr1", "12345");
    EXPECT_EQ(get_addr_by_index(1, &a), 0); // unreadable address
}

TEST_F(PairListTest, LookupAndMoveToFirst)
{
    BdAddr two = addr(0, 0, 0xBB);
    EXPECT_EQ(get_index_by_addr(&two), 2);
    BdAddr lower = addr(0, 0, 0x0A);
    EXPECT_EQ(get_index_by_addr(&lower), 1);
    BdAddr none = addr(0, 0, 0xCC);
    EXPECT_EQ(get_index_by_addr(&none), -1);
    EXPECT_EQ(get_index_by_addr(nullptr), -1);
    char name[CONFIG_PAIR_NAME_READ];
    EXPECT_EQ(get_name_by_addr(&two, name), 1);
    EXPECT_STREQ(name, "Two");
    EXPECT_EQ(get_name_by_addr(&none, name), 0);

    EXPECT_EQ(move_addr_to_first(&two), 1);
    EXPECT_EQ(get_index_by_addr(&two), 0);
    char text[20];
    ASSERT_EQ(get_name_addr_by_index(2, text, name), 1);
    // The move swaps two entries and shifts none: Zero, One, Two becomes Two, One, Zero. Shifting
    // would have put One at index 2.
    EXPECT_STREQ(text, "000000000001");
    EXPECT_STREQ(name, "Zero");
    ASSERT_EQ(get_name_addr_by_index(0, text, name), 1);
    EXPECT_STREQ(name, "Two");
    BdAddr zero{};
    EXPECT_EQ(move_addr_to_first(&zero), 0);
    EXPECT_EQ(move_addr_to_first(&two), 1); // already first

    // The entries stay in the table, but a count of 0 hides them from the search.
    dovra_config_write_int(1, "pairlisttotal", 0);
    EXPECT_EQ(get_index_by_addr(&two), -1);
}

TEST_F(PairListTest, ObdAddressAndRemoteName)
{
    EXPECT_EQ(write_last_obd_addr_to_config("00AABBCCDDEE"), 1);
    EXPECT_EQ(read(1, "obdaddr"), "00AABBCCDDEE");
    // The counter is global and SetUp does not reset it.
    g_fakeRemoteNameCalls = 0;
    BdAddr a = addr(0x1122, 0x33, 0x445566);
    EXPECT_EQ(request_remote_name(&a), 0);
    EXPECT_EQ(g_fakeRemoteNameCalls, 1);
    EXPECT_EQ(g_fakeRemoteNameLap, 0x445566u);
    // The nap fills the upper 16 bits and the uap the lowest byte: 0x1122 << 16 | 0x33 gives
    // 0x11220033.
    EXPECT_EQ(g_fakeRemoteNameUapNap, 0x11220033u);
}

TEST_F(ConfigTest, ClassOfDeviceFromBondFile)
{
    BdAddr a = addr(0x0011, 0x22, 0x334455);
    // Without a bond record the result is -1, which cannot be mistaken for a 24-bit class value.
    EXPECT_EQ(get_remote_device_cod_fromfile(&a), -1);
    ScDbRecord r;
    memset(&r, 0, sizeof r);
    r.addr = a;
    r.cod = 0x5A020C;
    scDbWrite(&a, &r);
    EXPECT_EQ(get_remote_device_cod_fromfile(&a), 0x5A020C);
    // Asked for after a record exists, to show that the lookup goes by address and does not just
    // return what is there.
    BdAddr b = addr(1, 2, 3);
    EXPECT_EQ(get_remote_device_cod_fromfile(&b), -1);
}

TEST(MajorDeviceClass, Table)
{
    // The major class is in bits 8 to 12. Values up to 8 come back unchanged, 31 becomes 9 and the
    // others here become 0: 0x0900 holds 9 and gives 0, 0x5A020C holds 2, and 0xFFE0FF has bits
    // set around the field but none in it.
    const std::pair<uint32_t, int> cases[] = {
        {0x1F00, 9}, {0x0400, 4}, {0x0000, 0}, {0x0100, 1}, {0x0800, 8}, {0x0900, 0},
        {0x5A020C, 2}, {0xFFE0FF, 0}, {0x1E00, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_major_device_class(c.first), c.second) << std::hex << c.first;
}

TEST_F(ConfigTest, PinNeverLogged)
{
    // Starts before the PIN is first written, so the write, both kinds of read and the reload are
    // all covered.
    LogCapture log;
    const char *pin = "864213579";
    dovra_write_configure(CONFIG_ITEM_PIN, pin, (int)strlen(pin));
    char out[32];
    dovra_read_configure(CONFIG_ITEM_PIN, out, sizeof out);
    dovra_config_read(1, "passkey", out, sizeof out);
    dovra_config_init();
    EXPECT_STREQ(out, pin);
    EXPECT_EQ(read(1, "passkey"), pin);
    // Keeps the loop below from passing just because nothing was captured.
    ASSERT_FALSE(log.all().empty());
    for (const std::string &line : log.all())
        EXPECT_EQ(line.find(pin), std::string::npos) << line;
}

} // namespace
