// Control and data sockets with real UNIX-socket clients.
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "sockets_fixture.h"

namespace {

TEST_F(SocketsTest, SocketFilesExistWithMode0666)
{
    for (const char *p : {"/dev/socket/hux_control", "/dev/socket/hux_data", "/dev/socket/hux_spp"}) {
        struct stat st;
        ASSERT_EQ(stat(at(p).c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << p;
        // The exact match also catches a mode trimmed by the umask, for example 0644 under umask
        // 022.
        EXPECT_EQ(st.st_mode & 0777, 0666u) << p;
    }
    struct stat st;
    // The fixture set no link mode, so the bridge socket must be absent; BridgeSocketTest sets
    // mode 2 and connects to it.
    EXPECT_NE(stat(at("/dev/socket/zj_bt_socket").c_str(), &st), 0);
}

TEST_F(SocketsTest, ControlLines)
{
    SocketClient c(at("/dev/socket/hux_control"));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(controlClientTaken());

    EXPECT_EQ(socket_audio_open(44100, 2, 16), 1);
    // A line is four letters, three fields of eight hex digits and a newline, 4 + 24 + 1 = 29
    // bytes. Here 44100 gives 0000ac44, 2 gives 00000002 and 16 gives 00000010.
    EXPECT_EQ(c.readN(29), "open0000ac440000000200000010\n");
    EXPECT_EQ(socket_audio_play(), 1);
    // Play takes no arguments, so it must repeat the values kept from the last open.
    EXPECT_EQ(c.readN(29), "play0000ac440000000200000010\n");

    set_music_mute();
    EXPECT_EQ(socket_audio_play(), 1); // muted: nothing sent
    clear_music_mute();
    socket_audio_open(48000, 1, 24);
    // Reading this line next also proves that the muted play left nothing in the stream. 48000 is
    // bb80 in hex and 24 is 18.
    EXPECT_EQ(c.readN(29), "open0000bb800000000100000018\n");
    EXPECT_EQ(socket_audio_stop(), 1);
    EXPECT_EQ(socket_audio_pause(), 1);
    // Stop and pause return 1 but send no line; the "stop" read below comes from shutting the
    // service down.
    EXPECT_TRUE(c.quiet(50));

    dovra_socket_stop();
    started_ = false;
    EXPECT_EQ(c.readN(5), "stop\n");
    EXPECT_TRUE(c.waitEof());
    struct stat st;
    EXPECT_NE(stat(at("/dev/socket/hux_control").c_str(), &st), 0);
    EXPECT_NE(stat(at("/dev/socket/hux_data").c_str(), &st), 0);
    EXPECT_NE(stat(at("/dev/socket/hux_spp").c_str(), &st), 0);
}

TEST_F(SocketsTest, SecondControlClientReplacesTheFirst)
{
    SocketClient a(at("/dev/socket/hux_control"));
    ASSERT_TRUE(controlClientTaken());
    SocketClient b(at("/dev/socket/hux_control"));
    ASSERT_TRUE(b.ok());
    // controlClientTaken() cannot tell a from b, since it is already true for a. The end of file
    // on a is therefore taken as the sign of the swap before anything is written.
    EXPECT_TRUE(a.waitEof());
    socket_audio_open(8000, 1, 16);
    EXPECT_EQ(b.readN(29), "open00001f400000000100000010\n");
}

TEST_F(SocketsTest, WritesWithoutClientAreDropped)
{
    EXPECT_EQ(dovra_socket_control_write("x", 1), -1);
    EXPECT_EQ(dovra_socket_data_write("x", 1), -1);
    EXPECT_TRUE(LogLines::contains("dovra_socket_control_write error: send control socket fd==-1"));
    EXPECT_TRUE(LogLines::contains("dovra_socket_data_write error: send data socket fd==-1"));
}

TEST_F(SocketsTest, DataSocketCarriesRawPcmAndStopSendsZeros)
{
    SocketClient c(at("/dev/socket/hux_data"));
    ASSERT_TRUE(eventually([] { return dovra_socket_data_write("", 0) == 0; }));
    std::string pcm;
    // i * 7 modulo 256 passes through all 256 byte values before it repeats, because 7 is odd.
    // Zeros and newlines are thus part of the data, and a dropped or altered byte shows in the
    // comparison.
    for (int i = 0; i < 3000; i++)
        pcm.push_back((char)(i * 7));
    EXPECT_EQ(dovra_socket_data_write(pcm.data(), (int)pcm.size()), (int)pcm.size());
    EXPECT_EQ(c.readN(pcm.size()), pcm);
    dovra_socket_stop();
    started_ = false;
    // Shutdown sends 2048 zero bytes ahead of the end of file, so the client must read them before
    // waitEof().
    EXPECT_EQ(c.readN(2048), std::string(2048, '\0'));
    EXPECT_TRUE(c.waitEof());
}

TEST_F(SocketsTest, BrokenClientIsForgottenWithoutSignal)
{
    {
        SocketClient c(at("/dev/socket/hux_data"));
        ASSERT_TRUE(eventually([] { return dovra_socket_data_write("", 0) == 0; }));
    }
    std::string chunk(65536, 'p');
    // The peer is gone: a send fails (EPIPE) without killing the process,
    // and the client is forgotten.
    EXPECT_TRUE(eventually([&] { return dovra_socket_data_write(chunk.data(), (int)chunk.size()) == -1; }));
    // A failed send returns -1 too, so the return value alone would not show that the client was
    // forgotten. The log line proves that the write found no descriptor.
    EXPECT_TRUE(eventually([] { return dovra_socket_data_write("x", 1) == -1 &&
                                       LogLines::contains("send data socket fd==-1"); }));
    raise(SIGPIPE); // handled: the process lives on
    EXPECT_TRUE(eventually([] { return LogLines::contains("handle_pipe error: socket broken"); }));
}

TEST_F(SocketsTest, ClosedDescriptorIsNeverWrittenAfterReuse)
{
    // Writers run while clients keep replacing each other and the freed
    // descriptor numbers are taken by plain files: no file may get a byte.
    std::atomic<bool> stop{false};
    // Results are ignored on purpose: writes fail whenever no client is held, and only the
    // destination of the bytes matters here.
    std::thread writer([&] {
        while (!stop) {
            dovra_socket_control_write("LINE\n", 5);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // A write without a client logs an error, and the writer may try every 20 microseconds or so.
    // Raising the threshold keeps these off stderr until the loop is done.
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    std::vector<std::string> files;
    for (int i = 0; i < 40; i++) {
        SocketClient c(at("/dev/socket/hux_control"));
        ASSERT_TRUE(c.ok());
        std::string f = at("/data_f") + std::to_string(i);
        files.push_back(f);
        // open() returns the lowest free number, so the file is likely to get one that a replaced
        // client has just given up. Holding it for 2 ms leaves the writer time for up to about 100
        // attempts at a stale number.
        int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        close(fd);
    }
    stop = true;
    // The writer must have ended before the sizes are read, or a late write could go unnoticed.
    writer.join();
    plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
    for (const auto &f : files) {
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << f;
    }
}

TEST_F(SocketsTest, StartStopStart)
{
    dovra_socket_stop();
    // started_ stays true throughout, because the service is running again when TearDown comes to
    // stop it.
    ASSERT_EQ(dovra_socket_start(), 0);
    SocketClient c(at("/dev/socket/hux_control"));
    ASSERT_TRUE(controlClientTaken());
    socket_audio_open(16000, 2, 16);
    EXPECT_EQ(c.readN(29), "open00003e800000000200000010\n");
}

TEST_F(SocketsTest, CreateFailureTearsDown)
{
    dovra_socket_stop();
    started_ = false;
    // A folder where the data socket should be makes its bind fail.
    hu_mkdirs(at("/dev/socket/hux_data/x"));
    // Drops earlier lines so that the message checked below can only come from this start.
    LogLines::clear();
    EXPECT_EQ(dovra_socket_start(), 0 - 1);
    EXPECT_TRUE(LogLines::contains("create data_socket error"));
    struct stat st;
    // A start that fails at the data socket must not leave the control socket's file behind.
    EXPECT_NE(stat(at("/dev/socket/hux_control").c_str(), &st), 0);
}

class BridgeSocketTest : public SocketsTest {
protected:
    // Replaces the base SetUp instead of extending it, as the mode has to be set before the one
    // start of the service.
    void SetUp() override { start("2"); }
};

TEST_F(BridgeSocketTest, LinkModeTwoServesTheBridgeSocket)
{
    EXPECT_EQ(get_zj_socket_fd(), -1);
    SocketClient c(at("/dev/socket/zj_bt_socket"));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(eventually([] { return get_zj_socket_fd() >= 0; }));
    EXPECT_TRUE(LogLines::contains("on_zj_socket_connected  zj_fd("));
    EXPECT_EQ(socket_zj_write("\x01\x02\x03", 3), 3);
    EXPECT_EQ(c.readN(3), "\x01\x02\x03");
    char buf[16];
    // Three results are told apart: 0 when a client is there but has sent nothing, a positive byte
    // count, and -1 when there is no client. The poll below therefore waits for a value above 0.
    EXPECT_EQ(socket_zj_read(buf, sizeof buf), 0);
    ASSERT_TRUE(c.send("up"));
    int n = 0;
    ASSERT_TRUE(eventually([&] { return (n = socket_zj_read(buf, sizeof buf)) > 0; }));
    EXPECT_EQ(std::string(buf, (size_t)n), "up");
    dovra_socket_stop();
    started_ = false;
    EXPECT_TRUE(c.waitEof());
    EXPECT_EQ(get_zj_socket_fd(), -1);
    EXPECT_EQ(socket_zj_read(buf, sizeof buf), -1);
}

TEST_F(BridgeSocketTest, BridgeClientThatLeavesIsForgotten)
{
    {
        SocketClient c(at("/dev/socket/zj_bt_socket"));
        ASSERT_TRUE(eventually([] { return get_zj_socket_fd() >= 0; }));
    }
    char buf[8];
    // Reading is what shows that the client has gone, so the descriptor is checked only after a
    // read has returned -1.
    EXPECT_TRUE(eventually([&] { return socket_zj_read(buf, sizeof buf) == -1; }));
    EXPECT_EQ(get_zj_socket_fd(), -1);
}

} // namespace
