/*
 * Tests the file that stores device records, a 4-byte version header followed by records of 89
 * bytes each. The fixture gives every case its own root folder and log capture; records are
 * written through the scDb functions, and a separate Python reader, file sizes and raw bytes show
 * what reached the disk. The cases cover replacing, removing and reusing slots, bad headers, a
 * torn tail, the read cursor and the data_ file functions. The last test checks the record layout
 * in memory. The read cursor outlives single calls, so teardown has to run it to its end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "stack/common/sc_db_file.h"
#include "run_output.h"
#include "test_root.h"

namespace {

// Filled by the log hook and emptied in SetUp. A test also clears it in mid-course when a line
// must come from the next call and not from an earlier one.
std::vector<std::string> g_logs;

void captureLog(int prio, const char *tag, const char *text)
{
    g_logs.push_back(std::string(prio == PLAT_LOG_ERROR ? "E " : "D ") + text);
}

bool logged(const std::string &needle)
{
    for (const std::string &l : g_logs)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

// Runs the independent Python reader on the file and returns what it prints.
std::string pyRead(const std::string &path)
{
    // If the reader fails, the returned text starts with "reader failed: ". That cannot equal an
    // expected dump, so the comparison fails and prints the reader's output.
    bool ok = false;
    std::string out = run_output({"/usr/bin/python3", STACKBASE_DB_READER, path}, &ok);
    return ok ? out : "reader failed: " + out;
}

ScDbRecord makeRecord(BdAddr a, uint8_t keySeed, const char *name, uint32_t svc0)
{
    ScDbRecord r;
    // Zeroing first pads the name and leaves inUse at 0, so a later 1 can only have been set by
    // the write.
    memset(&r, 0, sizeof r);
    r.addr = a;
    r.status = 16;
    // Key bytes count up from the seed: 0x10 gives 10, 11 and so on to 1f. The seeds used here are
    // at least 0x10 apart, so no two keys share a byte.
    for (uint32_t i = 0; i < SC_DB_LINK_KEY_SIZE; i++)
        r.linkKey[i] = (uint8_t)(keySeed + i);
    memcpy(r.name, name, strnlen(name, SC_DB_NAME_SIZE));
    r.cod = 0x5A020C;
    r.knownServices[0] = svc0;
    // Both the top and the bottom bit are set, so a swapped byte order or a lost high bit shows up
    // in the dump.
    r.knownServices[3] = 0x80000001;
    r.trusted = 1;
    r.linkKeyType = 5;
    return r;
}

std::string keyHex(uint8_t seed)
{
    std::string s;
    char b[3];
    for (uint32_t i = 0; i < SC_DB_LINK_KEY_SIZE; i++) {
        snprintf(b, sizeof b, "%02x", (uint8_t)(seed + i));
        s += b;
    }
    return s;
}

// Builds the line the Python reader prints for a used slot. Status, cod, the last service, trusted
// and type are fixed text here and must be changed together with makeRecord.
std::string recLine(int k, const char *addr, uint8_t keySeed, const char *name, const char *svc0)
{
    return "rec " + std::to_string(k) + " " + addr + " spare=0 inuse=1 status=16 key=" + keyHex(keySeed) +
           " name=" + name + " cod=5A020C svc=" + svc0 + ",00000000,00000000,80000001 trusted=1 type=5\n";
}

// The dump prints the three parts in reverse: this address appears as 9ABC:78:123456.
const BdAddr kA = {0x123456, 0x78, 0x9ABC};
const BdAddr kB = {0xABCDEF, 0x01, 0x0002};
// Differs from kZero in a single bit, so it checks that an almost empty address still counts as a
// real one.
const BdAddr kC = {0x000001, 0x00, 0x0000};
const BdAddr kD = {0x00FFFF, 0xEE, 0x1111};
const BdAddr kZero = {0, 0, 0};

class ScDbFile : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(hu_mkdirs(root.at("/data/hux")), 0);
        db = root.at("/data/hux/sc_db.db");
        g_logs.clear();
        plat_log_set_hook(captureLog);
    }
    void TearDown() override
    {
        // Leave no cursor open for the next case.
        ScDbRecord r;
        while (scDbReadNext(&r)) {
        }
        // Without this, log lines of later tests would still go to captureLog.
        plat_log_set_hook(nullptr);
    }
    long fileSize()
    {
        // A missing file gives -1, which no expected size can match.
        struct stat st;
        return stat(db.c_str(), &st) == 0 ? (long)st.st_size : -1;
    }
    void writeRaw(const std::string &bytes)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the database code opens the file.
        std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
    }
    void put(const BdAddr &a, uint8_t keySeed, const char *name, uint32_t svc0)
    {
        ScDbRecord r = makeRecord(a, keySeed, name, svc0);
        scDbWrite(&a, &r);
        // The write also changes the caller's record: makeRecord left inUse at 0.
        EXPECT_EQ(r.inUse, 1);
    }

    TestRoot root;
    std::string db;
};

TEST_F(ScDbFile, WriteReadAndIndependentReaderSeeTheSameBytes)
{
    put(kA, 0x10, "Phone A", 0x00000011);
    put(kB, 0x20, "Phone B", 0x00000022);
    put(kC, 0x30, "C", 0x00000033);
    // 4 + 3 * 89 = 271 bytes: the file holds the header and whole records, with nothing between
    // them.
    EXPECT_EQ(fileSize(), 4 + 3 * 89);
    EXPECT_EQ(pyRead(db), "version FFFF0001\n" + recLine(0, "9ABC:78:123456", 0x10, "Phone A", "00000011") +
                              recLine(1, "0002:01:ABCDEF", 0x20, "Phone B", "00000022") +
                              recLine(2, "0000:00:000001", 0x30, "C", "00000033") + "tail 0\n");
    // Raw header bytes, byte for byte.
    std::ifstream in(db, std::ios::binary);
    char head[4];
    in.read(head, 4);
    // The version FFFF0001 is stored low byte first. The explicit length is needed because the
    // text contains a zero byte, where a plain C string would end.
    EXPECT_EQ(std::string(head, 4), std::string("\x01\x00\xFF\xFF", 4));

    ScDbRecord got;
    ASSERT_EQ(scDbRead(&kB, &got), 1);
    ScDbRecord want = makeRecord(kB, 0x20, "Phone B", 0x22);
    want.inUse = 1;
    EXPECT_EQ(memcmp(got.linkKey, want.linkKey, 16), 0);
    EXPECT_STREQ(got.name, "Phone B");
    EXPECT_EQ(got.cod, want.cod);
    EXPECT_EQ(got.knownServices[3], 0x80000001u);
    EXPECT_EQ(got.trusted, 1);
    EXPECT_EQ(got.linkKeyType, 5);
    EXPECT_EQ(got.inUse, 1);
    EXPECT_EQ(got.status, 16);
    EXPECT_TRUE(logged("scDbRead"));
    // Logs name the services, never the key.
    for (const std::string &l : g_logs)
        EXPECT_EQ(l.find(keyHex(0x20)), std::string::npos) << l;
}

TEST_F(ScDbFile, SameAddressReplacedInPlace)
{
    put(kA, 0x10, "Phone A", 1);
    put(kB, 0x20, "Phone B", 2);
    put(kA, 0x40, "Phone A2", 3);
    // The third write finds kA in slot 0 and overwrites the whole record, so the file stays at 4 +
    // 178 = 182 bytes and kB keeps its place.
    EXPECT_EQ(fileSize(), 4 + 2 * 89);
    EXPECT_EQ(pyRead(db), "version FFFF0001\n" + recLine(0, "9ABC:78:123456", 0x40, "Phone A2", "00000003") +
                              recLine(1, "0002:01:ABCDEF", 0x20, "Phone B", "00000002") + "tail 0\n");
}

TEST_F(ScDbFile, RemoveFreesSlotAndNewAddressReusesIt)
{
    put(kA, 0x10, "A", 1);
    put(kB, 0x20, "B", 2);
    put(kC, 0x30, "C", 3);
    scDbRemove(&kB);
    // Removing frees the slot but does not close the gap, so the record behind it stays in slot 2.
    EXPECT_EQ(pyRead(db), "version FFFF0001\n" + recLine(0, "9ABC:78:123456", 0x10, "A", "00000001") +
                              "rec 1 free\n" + recLine(2, "0000:00:000001", 0x30, "C", "00000003") + "tail 0\n");
    ScDbRecord r;
    EXPECT_EQ(scDbRead(&kB, &r), 0);
    EXPECT_TRUE(logged("not find key"));

    put(kD, 0x50, "D", 4);
    // kD goes into slot 1, left by kB, instead of being appended, so the size does not change.
    EXPECT_EQ(fileSize(), 4 + 3 * 89);
    EXPECT_EQ(pyRead(db), "version FFFF0001\n" + recLine(0, "9ABC:78:123456", 0x10, "A", "00000001") +
                              recLine(1, "1111:EE:00FFFF", 0x50, "D", "00000004") +
                              recLine(2, "0000:00:000001", 0x30, "C", "00000003") + "tail 0\n");

    // Unknown address: nothing changes.
    std::string before = pyRead(db);
    scDbRemove(&kB);
    EXPECT_EQ(pyRead(db), before);
}

TEST_F(ScDbFile, ZeroAddressNeverMatchesAFreeSlot)
{
    put(kA, 0x10, "A", 1);
    put(kB, 0x20, "B", 2);
    scDbRemove(&kA); // slot 0 is free now
    std::string before = pyRead(db);
    ScDbRecord r;
    // If a free slot holds zero bytes, a bare address comparison would match it here. Read, write
    // and remove with the zero address must all find nothing and leave the file unchanged.
    EXPECT_EQ(scDbRead(&kZero, &r), 0);
    ScDbRecord z = makeRecord(kZero, 0x60, "zero", 9);
    scDbWrite(&kZero, &z);
    EXPECT_EQ(pyRead(db), before);
    scDbRemove(&kZero);
    EXPECT_EQ(pyRead(db), before);
}

TEST_F(ScDbFile, WrongVersionIsReplacedByFreshFile)
{
    struct Case {
        const char *name;
        std::string content;
    };
    // Two headers have the wrong four bytes, one of them the right number in the wrong byte order,
    // and two files are too short to hold a header. The 89 filler bytes have the size of one
    // record, so they would be taken for one if the version were not checked.
    const Case cases[] = {
        {"foreign version", std::string("\x02\x00\xFF\xFF", 4) + std::string(89, '\x11')},
        {"big-endian version", std::string("\xFF\xFF\x00\x01", 4) + std::string(89, '\x22')},
        {"short header", std::string("\x01\x00", 2)},
        {"empty", std::string()},
    };
    for (const Case &c : cases) {
        writeRaw(c.content);
        ScDbRecord r;
        EXPECT_EQ(scDbRead(&kA, &r), 0) << c.name;
        EXPECT_EQ(scDbReadFirst(&r), 0) << c.name;
        put(kA, 0x10, "A", 1);
        // One record and no tail means the filler is gone: the new record was not added behind the
        // old content.
        EXPECT_EQ(pyRead(db), "version FFFF0001\n" + recLine(0, "9ABC:78:123456", 0x10, "A", "00000001") +
                                  "tail 0\n")
            << c.name;
    }
    EXPECT_TRUE(logged("versionNumber != SC_DB_FILE_VERSION"));
}

TEST_F(ScDbFile, MissingFileIsCreatedOnWrite)
{
    ScDbRecord r;
    EXPECT_EQ(scDbRead(&kA, &r), 0);
    EXPECT_TRUE(logged("open keydatafile error"));
    put(kA, 0x10, "A", 1);
    EXPECT_EQ(fileSize(), 4 + 89);
}

TEST_F(ScDbFile, AppendAfterTornRecordStaysOnGrid)
{
    put(kA, 0x10, "A", 1);
    put(kB, 0x20, "B", 2);
    // A write cut short left 30 bytes of a third record.
    std::ofstream(db, std::ios::binary | std::ios::app) << std::string(30, '\x7E');
    // 4 + 178 + 30 = 212 bytes, so the file now ends off the record grid.
    ASSERT_EQ(fileSize(), 4 + 2 * 89 + 30);
    EXPECT_EQ(pyRead(db).substr(pyRead(db).rfind("tail")), "tail 30\n");
    ScDbRecord r;
    EXPECT_EQ(scDbRead(&kC, &r), 0); // the torn tail is not a record

    put(kC, 0x30, "C", 3);
    // The third record belongs at 4 + 2 * 89 = 182, where the torn bytes begin, and not at the
    // file end, 212. Its 89 bytes cover all 30 torn ones.
    EXPECT_EQ(fileSize(), 4 + 3 * 89);
    EXPECT_EQ(pyRead(db), "version FFFF0001\n" + recLine(0, "9ABC:78:123456", 0x10, "A", "00000001") +
                              recLine(1, "0002:01:ABCDEF", 0x20, "B", "00000002") +
                              recLine(2, "0000:00:000001", 0x30, "C", "00000003") + "tail 0\n");
    ASSERT_EQ(scDbRead(&kC, &r), 1);
    EXPECT_EQ(r.knownServices[0], 3u);
}

TEST_F(ScDbFile, CursorWalksValidRecordsAndRestarts)
{
    put(kA, 0x10, "A", 1);
    put(kB, 0x20, "B", 2);
    put(kC, 0x30, "C", 3);
    // Frees slot 0, so the cursor has to skip a slot before it finds its first record.
    scDbRemove(&kA);

    ScDbRecord r;
    ASSERT_EQ(scDbReadFirst(&r), 1);
    EXPECT_TRUE(deviceAddrEqual(&r.addr, &kB));
    ASSERT_EQ(scDbReadNext(&r), 1);
    EXPECT_TRUE(deviceAddrEqual(&r.addr, &kC));
    g_logs.clear();
    EXPECT_EQ(scDbReadNext(&r), 0);
    EXPECT_TRUE(logged("no valid device"));
    // After the end the next call opens the file again at the first record.
    ASSERT_EQ(scDbReadNext(&r), 1);
    EXPECT_TRUE(deviceAddrEqual(&r.addr, &kB));
    // A new first call starts over.
    ASSERT_EQ(scDbReadFirst(&r), 1);
    EXPECT_TRUE(deviceAddrEqual(&r.addr, &kB));
}

TEST_F(ScDbFile, ReadFirstOnOnlyFreeSlots)
{
    put(kA, 0x10, "A", 1);
    put(kB, 0x20, "B", 2);
    scDbRemove(&kA);
    scDbRemove(&kB);
    g_logs.clear();
    ScDbRecord r;
    // A file with slots but none in use gives the same result as one without records.
    EXPECT_EQ(scDbReadFirst(&r), 0);
    EXPECT_TRUE(logged("scDbReadFirst error: "));
    EXPECT_TRUE(logged("no valid device"));
}

TEST_F(ScDbFile, DataFopenResolvesUnderDataFolderOwnerOnly)
{
    // With the mask at 0, the mode checked below comes from data_fopen alone. The old mask is
    // restored before the first assertion can leave the test.
    mode_t old = umask(0);
    FILE *f = data_fopen("sc_db.db", "wb");
    umask(old);
    ASSERT_NE(f, nullptr);
    data_fclose(f);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // An existing file with wider permissions is narrowed on open.
    chmod(db.c_str(), 0666);
    f = data_fopen("sc_db.db", "rb");
    ASSERT_NE(f, nullptr);
    data_fclose(f);
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Absolute names are fixed paths under the root.
    ASSERT_EQ(hu_mkdirs(root.at("/tmp/x")), 0);
    f = data_fopen("/tmp/x/abs.bin", "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(data_fwrite("abc", 1, 3, f), 3u);
    // C requires a seek between writing and reading on the same stream. Offset 1 from the start
    // lands on 'b'.
    EXPECT_EQ(data_fseek(f, 1, 0), 0);
    char c = 0;
    EXPECT_EQ(data_fread(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, 'b');
    // Reopening closes the old stream, so f must be replaced by the result before it is used
    // again.
    f = data_freopen("/tmp/x/abs.bin", "rb", f);
    ASSERT_NE(f, nullptr);
    // Origin 2 counts from the end of the file, so -1 lands on the last byte, 'c'.
    EXPECT_EQ(data_fseek(f, -1, 2), 0);
    EXPECT_EQ(data_fread(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, 'c');
    data_fclose(f);
    // The absolute name must land inside the test root and not in the real /tmp.
    EXPECT_EQ(access(root.at("/tmp/x/abs.bin").c_str(), F_OK), 0);
    EXPECT_EQ(data_remove("/tmp/x/abs.bin"), 0);

    g_logs.clear();
    EXPECT_EQ(data_fopen("missing.bin", "rb"), nullptr);
    EXPECT_TRUE(logged("data_fopen error:  fopen(" + root.at("/data/hux/missing.bin") + ")  error: "));
    // 300 characters exceed the usual limit of 255 for one file name. The open must fail and not
    // shorten the name.
    EXPECT_EQ(data_fopen(std::string(300, 'n').c_str(), "wb"), nullptr);
}

TEST(ScDbRecordCodec, OffsetsOfEveryField)
{
    ScDbRecord r;
    memset(&r, 0, sizeof r);
    r.addr = {0x11223344, 0x55, 0x6677};
    r.inUse = 1;
    r.status = 16;
    r.linkKey[0] = 0xA0;
    r.linkKey[15] = 0xAF;
    r.name[0] = 'N';
    // The last byte of the name: it is encoded at 26 + 40 = 66, directly before cod at 67.
    r.name[40] = 'Z';
    r.cod = 0x00C0FFEE;
    r.knownServices[0] = 0x01020304;
    r.knownServices[3] = 0xF1F2F3F4;
    r.trusted = 1;
    r.linkKeyType = 5;
    uint8_t raw[SC_DB_RECORD_SIZE];
    scDbRecordEncode(&r, raw);
    struct At {
        uint32_t off;
        uint8_t v;
    };
    // Numbers are stored low byte first: 0x11223344 puts 44 at offset 0 and 11 at offset 3. Offset
    // 5 is a zero byte between the address parts. The fourth service starts at 71 + 3 * 4 = 83,
    // and the last field at 88 completes the 89 bytes.
    static const At at[] = {
        {0, 0x44}, {3, 0x11}, {4, 0x55}, {5, 0}, {6, 0x77}, {7, 0x66}, {8, 1}, {9, 16}, {10, 0xA0}, {25, 0xAF},
        {26, 'N'}, {66, 'Z'}, {67, 0xEE}, {70, 0x00}, {71, 0x04}, {74, 0x01}, {83, 0xF4}, {86, 0xF1}, {87, 1},
        {88, 5},
    };
    for (const At &a : at)
        EXPECT_EQ(raw[a.off], a.v) << "offset " << a.off;
    ScDbRecord back;
    scDbRecordDecode(raw, &back);
    uint8_t again[SC_DB_RECORD_SIZE];
    scDbRecordEncode(&back, again);
    // The two encodings are compared and not the structs, whose padding bytes may differ.
    EXPECT_EQ(memcmp(raw, again, sizeof raw), 0);
}

} // namespace
