// The command channel over real pseudo-terminals: the reader threads, the
// dispatch through the command table, the not-ready gating, the
// second pseudo-terminal's codes, and writers shared by many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <termios.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "core/command_channel.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "platform/android_log.h"
#include "log_capture.h"
#include "pty_peer.h"

namespace {

std::atomic<int> s_zjFd{-1};   // replaced while the bridge reader runs
int zj_fd() { return s_zjFd.load(); }

bool logged(const std::string &part)
{
    return LogCapture::has(part);
}

class CmdChannel : public ::testing::Test {
protected:
    TestRoot root;
    LogCapture logs;
    PtyPeer cmd, second;
    bool started = false;

    void SetUp() override
    {
        hu_mkdirs(root.at("/data/hux"));
        std::ofstream(root.at("/data/hux/bt_conf.ini")) << "[CONFIGURE]\nautoconnect=1\nlocalname=HeadUnit\n";
        dovra_config_init();
        ASSERT_TRUE(cmd.open_link(root, "/dev/hux"));
        ASSERT_TRUE(second.open_link(root, "/dev/rf_serial"));
        set_ptmfs_fd(cmd.master);
        set_carplay_ptmfs_fd(second.master);
        cmd_settings_reload();
        ind_state_reset();
        g_sppUser = 2;
        g_bBtInitFlag = 1;
        g_cmdReadyWait = CMD_READY_WAIT_MAX;   // never wait for the stack here
        g_firstCmdDone = 1;
        g_cmdLine.len = 0;
        cmd_set_link_mode(LINK_MODE_DEFAULT);
    }
    void start()
    {
        ASSERT_EQ(dovra_command_start(), 0);
        started = true;
    }
    void TearDown() override
    {
        if (started)
            cmd_channel_stop();
        set_ptmfs_fd(-1);
        set_carplay_ptmfs_fd(-1);
        cmd.close_all();
        second.close_all();
    }
    // The answer to one line; a sentinel line after it proves that nothing
    // else was written in between.
    std::string answer_of(const std::string &line)
    {
        cmd.put(line);
        cmd.put("AT#QD\r");   // "OK", then the signal and battery line
        std::string got;
        const std::string end = framed("OK") + framed("PS0000");
        for (int i = 0; i < 200 && (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0); i++)
            got += cmd.read_n(1, 50);
        if (got.size() >= end.size())
            got.resize(got.size() - end.size());
        return got;
    }
};

TEST_F(CmdChannel, SlaveIsRaw)
{
    termios t{};
    ASSERT_EQ(tcgetattr(cmd.slave, &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

struct LineCase {
    const char *what;
    std::string line;
    std::string answer;
};

TEST_F(CmdChannel, CommandLinesAndAnswers)
{
    start();
    const std::string digits2040(2040, '1');
    const std::vector<LineCase> cases = {
        {"dial answers OK", "AT#DW123\r", framed("OK")},
        {"unknown code: nothing", "AT#ZZ9\r", ""},
        {"unsupported line: nothing", "HELLO\r", ""},
        {"prefix only: nothing", "AT#\r", ""},
        {"CR LF ends one line", "AT#DE\r\n", framed("OK")},
        {"shadowing: HF reaches an empty handler", "AT#HF\r", ""},
        {"shadowing: HKD reaches HK", "AT#HKD\r", ""},
        {"sender through a handler", "AT#MO\r", framed("OK") + framed("ML1")},
        {"play status", "AT#VI\r", framed("MA") + framed("OK")},
        {"2045 characters are dispatched", "AT#DW" + digits2040 + "\r", framed("OK")},
        {"2046 characters are dropped", "AT#DW" + digits2040 + "1\r", ""},
    };
    for (const LineCase &c : cases)
        EXPECT_EQ(answer_of(c.line), c.answer) << c.what;
    EXPECT_TRUE(logged("The CMD Is Not Find (AT#ZZ9"));
    EXPECT_TRUE(logged("Unsupported Command"));
}

TEST_F(CmdChannel, NotReadyOnlyResetAndDiscovery)
{
    g_bBtInitFlag = 0;
    start();
    // Reset with an argument only disconnects (nothing answered) but is let through.
    cmd.put("AT#DZ2\r");
    // Dial is refused with a log and no answer.
    cmd.put("AT#DW123\r");
    // Discovery before the stack is ready reports its end and answers nothing.
    cmd.put("AT#PR\r");
    EXPECT_EQ(cmd.read_n(framed("QC").size()), framed("QC"));
    EXPECT_EQ(cmd.read_n(1, 100), "");
    EXPECT_EQ(LogCapture::count("on_at_command error: g_bBtInitFlag == FALSE"), 1);
}

TEST_F(CmdChannel, FirstCommandRunsTheTestEntryOnce)
{
    g_firstCmdDone = 0;
    // On a clean start the first command runs the factory test entry, which
    // takes the address file from removable storage.
    hu_mkdirs(root.at("/storage/usbdisk0"));
    std::ofstream(root.at("/storage/usbdisk0/BTAddr.txt")) << "00112233AABB\n";
    start();
    EXPECT_EQ(answer_of("AT#DE\r"), framed("OK"));
    EXPECT_EQ(g_firstCmdDone, 1);
    EXPECT_EQ(g_testMode, 1);
    g_testMode = 0;
    EXPECT_EQ(answer_of("AT#DE\r"), framed("OK"));
    EXPECT_EQ(g_testMode, 0);
}

TEST_F(CmdChannel, SecondTerminalCodes)
{
    start();
    second.put("AT#QV\r");
    EXPECT_EQ(second.read_n(framed("BVPLACEHOLDER-VERSION").size()), framed("BVPLACEHOLDER-VERSION"));
    second.put("AT#MY\r");
    std::string v = second.read_n(4);
    EXPECT_EQ(v, "\r\nMW");
    second.read_n(200, 200);
    second.put("AT#XX\r");
    second.put("HELLO\r");
    second.put("AT#QV\r");
    EXPECT_EQ(second.read_n(framed("BVPLACEHOLDER-VERSION").size()), framed("BVPLACEHOLDER-VERSION"));
    EXPECT_TRUE(logged("on_at_carplay_command error: The CMD Is Not Find (AT#XX"));
}

TEST_F(CmdChannel, SecondTerminalWaitsForTheStack)
{
    g_bBtInitFlag = 0;
    char line[] = "AT#QV";
    on_at_carplay_command(line);
    EXPECT_EQ(second.drain(), "");
    EXPECT_TRUE(logged("cur bt init Failed, so return"));
}

TEST_F(CmdChannel, BridgeHandshake)
{
    cmd_set_link_mode(LINK_MODE_BRIDGE);
    g_bBtInitFlag = 0;   // the handshake codes do not wait for the stack
    struct {
        std::string line;
        std::string answer;
    } cases[] = {
        {"AT#HR00000000000000000000000000000000", framed("RSFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")},
        {"AT#HRxx00000000000000000000000000000000yy", framed("RSFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")},
        {"AT#HR0000000000000000000000000000000", ""},
        {"AT#HR", ""},
        {"AT#VR", framed("VSVU0329ZI11")},
        {"AT#QV", ""},
    };
    for (auto &c : cases) {
        std::vector<char> buf(c.line.begin(), c.line.end());
        buf.push_back(0);
        on_at_carplay_command(buf.data());
        EXPECT_EQ(second.drain(), c.answer) << c.line;
    }
    EXPECT_TRUE(logged("cur bt init Failed, skip cmd(AT#QV)"));
}

TEST_F(CmdChannel, ScrambledSppDataReachesTheHandler)
{
    cmd_set_link_mode(LINK_MODE_SCRAMBLED);
    // "ZZ" is not hexadecimal: the SPP data handler answers "ER" on the
    // command pseudo-terminal once the payload is unscrambled.
    char enc[16];
    ASSERT_EQ(spp_scramble_to_hex((const uint8_t *)"ZZ", enc, 2), 4);
    std::string line = std::string("AT#ZA0004") + enc;
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    on_at_carplay_command(buf.data());
    EXPECT_EQ(cmd.drain(), framed("ER"));

    // Fewer than four characters after "ZA" are ignored.
    char shortLine[] = "AT#ZA12";
    on_at_carplay_command(shortLine);
    EXPECT_EQ(cmd.drain(), "");
    EXPECT_TRUE(logged("ZA payload of 2 characters ignored"));
}

TEST_F(CmdChannel, LinesFromManyThreadsStayWhole)
{
    // Long lines from several threads at once, while the application reads
    // slowly: every line arrives whole and none is lost.
    constexpr int kThreads = 4;
    constexpr int kLines = 40;
    constexpr size_t kLen = 1500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                std::string text = "T" + std::to_string(t) + "L" + std::to_string(i) + "-";
                text.resize(kLen, (char)('a' + t));
                send_ind(text.c_str());
            }
        });
    }
    const size_t total = (size_t)kThreads * kLines * (kLen + 4);
    std::string got;
    while (got.size() < total) {
        std::string part = cmd.read_n(std::min<size_t>(700, total - got.size()), 5000);
        if (part.empty())
            break;
        got += part;
        usleep(200);
    }
    for (auto &w : writers)
        w.join();
    ASSERT_EQ(got.size(), total);
    std::set<std::string> seen;
    size_t pos = 0;
    while (pos < got.size()) {
        ASSERT_EQ(got.compare(pos, 2, "\r\n"), 0) << pos;
        size_t end = got.find("\r\n", pos + 2);
        ASSERT_NE(end, std::string::npos);
        std::string text = got.substr(pos + 2, end - pos - 2);
        ASSERT_EQ(text.size(), kLen);
        char fill = text.back();
        int t = text[1] - '0';
        EXPECT_EQ(fill, (char)('a' + t));
        EXPECT_EQ(text.find_first_not_of(fill, text.find('-') + 1), std::string::npos);
        seen.insert(text.substr(0, text.find('-')));
        pos = end + 2;
    }
    EXPECT_EQ(seen.size(), (size_t)kThreads * kLines);
}

TEST_F(CmdChannel, WriterWithoutReaderGivesUpInTime)
{
    // Nobody reads: the pseudo-terminal fills, the line is reported lost
    // and later lines do not wait again.
    std::string text(1000, 'x');
    int failures = 0;
    for (int i = 0; i < 200 && failures < 3; i++) {
        if (send_ind(text.c_str()) != 0)
            failures++;
    }
    EXPECT_EQ(failures, 3);
    EXPECT_TRUE(logged("Error writing to the file"));
}

TEST_F(CmdChannel, BridgeSocketBytesGoToSpp)
{
    cmd_set_link_mode(LINK_MODE_BRIDGE);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    s_zjFd = sv[0];
    cmd_set_zj_fd_source(zj_fd);
    start();
    ASSERT_EQ(write(sv[1], "\x01\x02\x03\x04", 4), 4);
    for (int i = 0; i < 500 && !logged("dodaz5 send 4 count"); i++)
        usleep(10000);
    EXPECT_TRUE(logged("zj_serial_socket_reader dodaz5 send 4 count"));
    // A new client replaces the first one, which stays silent but connected:
    // the reader must not hang on the old one.
    int sv2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
    usleep(20000);
    s_zjFd = sv2[0];
    ASSERT_EQ(write(sv2[1], "\x05\x06\x07", 3), 3);
    for (int i = 0; i < 500 && !logged("dodaz5 send 3 count"); i++)
        usleep(10000);
    EXPECT_TRUE(logged("zj_serial_socket_reader dodaz5 send 3 count"));
    cmd_channel_stop();
    started = false;
    cmd_set_zj_fd_source(nullptr);
    s_zjFd = -1;
    close(sv[0]);
    close(sv[1]);
    close(sv2[0]);
    close(sv2[1]);
}

TEST(CmdChannelStart, WithoutCommandTerminalTheServiceEnds)
{
    set_ptmfs_fd(-1);
    EXPECT_EXIT(dovra_command_start(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CmdChannel, WritersWithoutDescriptor)
{
    set_ptmfs_fd(-1);
    set_carplay_ptmfs_fd(-1);
    EXPECT_EQ(send_ind("OK"), -1);
    EXPECT_EQ(send_carplay_ind("OK"), -1);
    uint8_t b[4] = {'A', 'B'};
    EXPECT_EQ(send_bin(b, 2), -1);
    EXPECT_TRUE(logged("send_ind error: virtual serial port open failed!"));
    EXPECT_TRUE(logged("send_carplay_ind error: spp serial port open failed!"));
}

TEST_F(CmdChannel, BinaryLine)
{
    uint8_t b[8] = {'\r', '\n', 'S', 'A', 0x00, 0xFF};
    ASSERT_EQ(send_bin(b, 6), 0);
    EXPECT_EQ(cmd.drain(), std::string("\r\nSA\0\xFF\r\n", 8));
    EXPECT_TRUE(logged("send_bin 0d 0a 53 41 00 ff 0d 0a"));
}

TEST_F(CmdChannel, PinNeverLogged)
{
    send_ind_secret("MN4321", 2);
    EXPECT_EQ(cmd.drain(), framed("MN4321"));
    EXPECT_FALSE(logged("4321"));
}

} // namespace
