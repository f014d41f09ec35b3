// btsnoop trace: record format, gating, file safety, and the trace written
// by the adapter read by tshark and btmon.
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "app_doubles.h"
#include "link_fixture.h"
#include "peer_tools.h"
#include "platform/hu_root.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"
#include "transport/btsnoop.h"
#include "transport/uart.h"

using namespace linktest;

namespace {

// Checks the btsnoop trace file by parsing it back. Tests call save_snoop directly, or let the
// adapter trace its own traffic, then close the trace and pass its path to read_trace, which turns
// each 24-byte header and the bytes after it into a Record. Tracing needs both the trace switch on
// and g_patchState at PATCH_DONE, two process-wide settings that the fixture makes and undoes
// around each direct test. Other tests look at the directory itself, to see which files were
// created, renamed or left alone.
struct Record {
    uint32_t len;
    uint32_t incl;
    uint32_t flags;
    uint32_t drops;
    uint64_t ts;
    Bytes data;
};

// The casts come before the shifts: an unconverted byte is promoted to int, and a top byte of 0x80
// or more shifted by 24 would not fit it.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// A file that cannot be opened gives an empty string, which read_trace then reports as too short.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<Record> read_trace(const std::string &path)
{
    std::string s = slurp(path);
    std::vector<Record> out;
    // ASSERT macros cannot be used in a function that returns a value, so the size is checked once
    // for the report and again to leave before reading past the end.
    EXPECT_GE(s.size(), 16u);
    if (s.size() < 16)
        return out;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());
    // The 16-byte file header holds the name with its terminating zero, version 1, and datalink
    // type 1002, HCI with a leading packet type byte. Numbers in the file are big-endian.
    EXPECT_EQ(memcmp(p, "btsnoop\0", 8), 0);
    EXPECT_EQ(be32(p + 8), 1u);
    EXPECT_EQ(be32(p + 12), 1002u);
    size_t off = 16;
    while (off + 24 <= s.size()) {
        Record r;
        r.len = be32(p + off);
        r.incl = be32(p + off + 4);
        r.flags = be32(p + off + 8);
        r.drops = be32(p + off + 12);
        r.ts = (uint64_t)be32(p + off + 16) << 32 | be32(p + off + 20);
        off += 24;
        // The header's own length is checked against the file before any data is copied. A bad one
        // ends the parse, since the start of the next record can no longer be known.
        if (off + r.incl > s.size()) {
            ADD_FAILURE() << "truncated record";
            break;
        }
        r.data.assign(p + off, p + off + r.incl);
        off += r.incl;
        out.push_back(r);
    }
    return out;
}

class BtsnoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Closes a trace that may still be open from earlier, so that the next record opens a file
        // under this test's root.
        btsnoop_close();
        dir_ = root_.at(BTSNOOP_DIR);
        // The directory has to exist beforehand, as several tests place files in it before
        // anything is traced.
        ASSERT_EQ(hu_mkdirs(dir_), 0);
        trace_ = dir_ + "/" BTSNOOP_NAME;
        uart_set_trace_switch(1);
        g_patchState = PATCH_DONE;
    }
    void TearDown() override
    {
        btsnoop_close();
        uart_set_trace_switch(0);
        g_patchState = PATCH_NOT_STARTED;
    }
    std::vector<std::string> listing()
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.c_str());
        // A directory that cannot be opened gives an empty list. Names starting with a dot are
        // skipped, which also leaves out the entries for the directory and its parent.
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        if (d)
            closedir(d);
        return names;
    }
    TestRoot root_;
    std::string dir_;
    std::string trace_;
};

TEST_F(BtsnoopTest, RecordsCarryLengthsFlagsAndTimestamps)
{
    const uint8_t evt[] = {0x0E, 0x02, 0x01, 0x00};
    const uint8_t acl[] = {0x01, 0x20, 0x0A, 0x00, 6, 0, 0x40, 0, 1, 2, 3, 4, 5, 6};
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    const uint8_t sco[] = {0x01, 0x00, 0x02, 0x11, 0x22};
    time_t before = time(nullptr);
    save_snoop(4, evt, sizeof(evt), 1);
    save_snoop(2, acl, sizeof(acl), 1);
    save_snoop(2, acl, sizeof(acl), 0);
    save_snoop(1, cmd, sizeof(cmd), 0);
    save_snoop(3, sco, sizeof(sco), 0);
    // Type 5 is not traced: six calls, five records.
    save_snoop(5, cmd, sizeof(cmd), 0);
    btsnoop_close();
    std::vector<Record> r = read_trace(trace_);
    ASSERT_EQ(r.size(), 5u);
    // Each record is one byte longer than the packet, because the type byte goes in front: 4 + 1 =
    // 5 here, 14 + 1 = 15 for the ACL packet.
    EXPECT_EQ(r[0].len, 5u);
    // Bit 0 of the flags means received and bit 1 means command or event: a received event gives
    // 3, received ACL data 1, sent ACL data 0 and a sent command 2.
    EXPECT_EQ(r[0].flags, 3u);
    EXPECT_EQ(r[0].data, (Bytes{0x04, 0x0E, 0x02, 0x01, 0x00}));
    EXPECT_EQ(r[1].len, 15u);
    EXPECT_EQ(r[1].flags, 1u);
    EXPECT_EQ(r[2].flags, 0u);
    EXPECT_EQ(r[3].len, 4u);
    EXPECT_EQ(r[3].flags, 2u);
    EXPECT_EQ(r[4].len, 6u);
    for (const Record &x : r) {
        EXPECT_EQ(x.len, x.incl);
        EXPECT_EQ(x.drops, 0u);
        // Record times count microseconds from the btsnoop epoch; taking the delta away gives Unix
        // time. The five seconds allow for a slow run.
        uint64_t unixUs = x.ts - BTSNOOP_EPOCH_DELTA;
        EXPECT_GE(unixUs / 1000000, (uint64_t)before);
        EXPECT_LE(unixUs / 1000000, (uint64_t)before + 5);
    }
    struct stat st;
    ASSERT_EQ(stat(trace_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the trace holds keys: owner only";
}

TEST_F(BtsnoopTest, NothingIsTracedWithTheSwitchOffOrBeforeTheBringUpIsDone)
{
    const uint8_t evt[] = {0x0E, 0x02, 0x01, 0x00};
    // One gate is closed at a time, so each must be enough by itself. The empty listing shows that
    // not even a file with a header is created.
    uart_set_trace_switch(0);
    save_snoop(4, evt, sizeof(evt), 1);
    uart_set_trace_switch(1);
    g_patchState = PATCH_RUNNING;
    save_snoop(4, evt, sizeof(evt), 1);
    EXPECT_TRUE(listing().empty());
}

TEST_F(BtsnoopTest, HeaderLongerThanThePacketIsNotReadPastIt)
{
    const uint8_t acl[] = {0x01, 0x20, 0xFF, 0x00, 1, 2};
    save_snoop(2, acl, sizeof(acl), 1);
    btsnoop_close();
    std::vector<Record> r = read_trace(trace_);
    ASSERT_EQ(r.size(), 1u);
    // The ACL header claims 0xFF bytes but the caller passed 6, so the record has 6 + 1 = 7: the
    // length comes from the argument, not from the packet.
    EXPECT_EQ(r[0].len, 7u);
}

TEST_F(BtsnoopTest, EarlierTracesAreKeptAndNeverOverwritten)
{
    { std::ofstream(trace_) << "previous trace"; }
    // Take the time-stamped names of this second and the next.
    for (int d = 0; d <= 1; d++) {
        // An existing trace is set aside under a name ending in hours, minutes and seconds.
        // Occupying this second and the next makes the first choice collide even if the clock
        // ticks over before save_snoop runs.
        time_t t = time(nullptr) + d;
        struct tm tmv;
        localtime_r(&t, &tmv);
        char name[64];
        snprintf(name, sizeof(name), "/" BTSNOOP_NAME "_%02d%02d%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        std::ofstream(dir_ + name) << "taken " << d;
    }
    const uint8_t evt[] = {0x0E, 0x02, 0x01, 0x00};
    save_snoop(4, evt, sizeof(evt), 1);
    btsnoop_close();
    // One record means the new trace started as a fresh file, not appended to the old text.
    EXPECT_EQ(read_trace(trace_).size(), 1u);
    int previous = 0, taken = 0;
    for (const std::string &n : listing()) {
        if (n == BTSNOOP_NAME)
            continue;
        std::string body = slurp(dir_ + "/" + n);
        if (body == "previous trace")
            previous++;
        if (body.rfind("taken ", 0) == 0)
            taken++;
    }
    // The files are recognised by content, because the name finally given to the earlier trace is
    // not fixed.
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(taken, 2);
}

TEST_F(BtsnoopTest, ASymbolicLinkAtTheTraceNameIsNotFollowed)
{
    std::string victim = root_.path() + "/victim";
    { std::ofstream(victim) << "keep me"; }
    ASSERT_EQ(symlink(victim.c_str(), trace_.c_str()), 0);
    const uint8_t evt[] = {0x0E, 0x02, 0x01, 0x00};
    save_snoop(4, evt, sizeof(evt), 1);
    btsnoop_close();
    EXPECT_EQ(slurp(victim), "keep me");
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report on its target.
    ASSERT_EQ(lstat(trace_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_trace(trace_).size(), 1u);
}

// The trace the adapter writes while commands, events and ACL data flow.
class TraceTest : public LinkTest {
protected:
    // Set at construction, so that the base SetUp already finds it.
    TraceTest() { useAdapter_ = true; }
};

TEST_F(TraceTest, AdapterTraceReadsCleanlyInTsharkAndBtmon)
{
    ASSERT_TRUE(tools_present({"/usr/bin/tshark", "/usr/bin/btmon"}));
    btsnoop_close();
    std::string dir = root_->at(BTSNOOP_DIR);
    ASSERT_EQ(hu_mkdirs(dir), 0);
    // The link becomes active while tracing is still off, which keeps its establishment out of the
    // five frames counted below.
    make_active();
    uart_set_trace_switch(1);
    g_patchState = PATCH_DONE;

    uint8_t *cmd = static_cast<uint8_t *>(sched_alloc(4));
    memcpy(cmd, "\x1A\x0C\x01\x03", 4);
    hciSendCommand(cmd, 4);
    feed_reliable(4, {0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x00});
    // Brings up handle 1, which the ACL packets in both directions then use.
    feed_reliable(4, {0x03, 0x0B, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00});
    // L2CAP signalling: information request, identifier 1, type 2.
    feed_reliable(2, {0x01, 0x20, 0x0A, 0x00, 0x06, 0x00, 0x01, 0x00, 0x0A, 0x01, 0x02, 0x00, 0x02, 0x00});
    uint8_t *acl = static_cast<uint8_t *>(sched_alloc(20));
    // Answers the request above with the same identifier 1. The lengths nest: 16 bytes of ACL
    // data, 12 of L2CAP payload, 8 of response, so that a dissector finds nothing malformed.
    memcpy(acl, "\x01\x20\x10\x00\x0C\x00\x01\x00\x0B\x01\x08\x00\x02\x00\x00\x00\xB8\x02\x00\x00", 20);
    hciSendAcl(acl, 20);
    run();
    // Closed before the external tools open the file.
    btsnoop_close();
    g_patchState = PATCH_NOT_STARTED;

    std::string file = dir + "/" BTSNOOP_NAME;
    std::vector<std::string> frames = tshark_frames(file);
    ASSERT_EQ(frames.size(), 5u);
    // Both arrays run in trace order: entry i belongs to frame i.
    const char *dirs[] = {"Direction: Sent", "Direction: Rcvd", "Direction: Rcvd", "Direction: Rcvd",
                          "Direction: Sent"};
    const char *kinds[] = {"HCI Command", "HCI Event", "HCI Event", "ACL Data", "ACL Data"};
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].find("Malformed"), std::string::npos) << frames[i];
        EXPECT_EQ(frames[i].find("Opcode: Unknown"), std::string::npos) << frames[i];
        EXPECT_EQ(frames[i].find("Event Code: Unknown"), std::string::npos) << frames[i];
        EXPECT_EQ(frames[i].find("Packet Type: Unknown"), std::string::npos) << frames[i];
        EXPECT_NE(frames[i].find(dirs[i]), std::string::npos) << frames[i];
        EXPECT_NE(frames[i].find(kinds[i]), std::string::npos) << frames[i];
    }
    std::string mon = btmon_read(file);
    EXPECT_EQ(mon.find("Malformed"), std::string::npos) << mon;
    EXPECT_EQ(mon.find("invalid"), std::string::npos) << mon;
    // btmon marks host to controller with < and controller to host with >, so these lines check
    // the direction flag as well as the decoding.
    EXPECT_NE(mon.find("< HCI Command: Write Scan Enable"), std::string::npos) << mon;
    EXPECT_NE(mon.find("> HCI Event: Command Complete"), std::string::npos) << mon;
    EXPECT_NE(mon.find("> HCI Event: Connect Complete"), std::string::npos) << mon;
    EXPECT_NE(mon.find("> ACL Data RX"), std::string::npos) << mon;
    EXPECT_NE(mon.find("< ACL Data TX"), std::string::npos) << mon;
}

} // namespace
