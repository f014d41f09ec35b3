// UART driver on a real pseudo-terminal (the emulated controller's stand-in
// for the serial port), and its rings driven without the threads.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "link_fixture.h"
#include "transport/bringup.h"
#include "transport/h5.h"
#include "transport/uart.h"

using namespace linktest;

namespace {

// A pseudo-terminal pair whose slave path is given to the driver while the test plays the
// controller on the master. The path stays empty if any opening step fails. As a local of the test
// body, it closes the master before the fixture's TearDown runs.
struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
        // The master side stays raw so the bytes pass unchanged.
        struct termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
    // Reads what arrives within the deadline, stopping once `want` bytes came.
    Bytes read_some(size_t want, int ms = 2000)
    {
        // The result can be shorter than `want` at the deadline, or longer, since one read takes
        // up to 4096 bytes. Comparing it with the exact expected bytes therefore also catches
        // surplus output that came along.
        Bytes out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < want && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                uint8_t buf[4096];
                ssize_t n = read(master, buf, sizeof(buf));
                if (n > 0)
                    out.insert(out.end(), buf, buf + n);
            }
        }
        return out;
    }
};

class UartTest : public LinkTest {
protected:
    // The threads stop before the descriptor is closed under them. Tests that configure the port
    // without starting threads may leave it open, hence the check. The chip version is a global
    // and must go back before the next test.
    void TearDown() override
    {
        UartDrv_Stop();
        if (uart_fd() >= 0)
            close(uart_fd());
        g_chipVersion = CHIP_VERSION_A;
        LinkTest::TearDown();
    }
};

speed_t port_speed()
{
    struct termios t;
    tcgetattr(uart_fd(), &t);
    return cfgetospeed(&t);
}

TEST(UartBaud, TableHasEveryStandardRateAndNothingElse)
{
    const struct {
        uint32_t baud;
        speed_t code;
    } rates[] = {{0, B0}, {50, B50}, {9600, B9600}, {57600, B57600}, {115200, B115200}, {460800, B460800},
                 {500000, B500000}, {921600, B921600}, {1500000, B1500000}, {3000000, B3000000},
                 {4000000, B4000000}};
    for (const auto &r : rates)
        EXPECT_EQ(uartBaudCode(r.baud), (long)r.code) << r.baud;
    // The failure value is -1 because 0 is already a valid code, that of B0.
    for (uint32_t bad : {1u, 12345u, 256000u, 4000001u})
        EXPECT_EQ(uartBaudCode(bad), -1) << bad;
}

TEST_F(UartTest, PortIsRawAndKeepsItsSpeedForUnknownRates)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    UartDrv_Configure(115200, pty.slave.c_str());
    ASSERT_GE(uart_fd(), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(uart_fd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_iflag & (IXON | ICRNL));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    // A pseudo-terminal does not keep the parity bits, so they are not checked here.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    // 12345 has no termios code, so the port must stay at 115200 rather than take some fallback
    // speed.
    change_baudrate(12345);
    EXPECT_EQ(port_speed(), (speed_t)B115200);
    change_baudrate(500000);
    EXPECT_EQ(port_speed(), (speed_t)B500000);
    EXPECT_EQ(uart_cur_baud(), 500000u);
    // Waits the full 100 ms when all is well. The SYNC queued by SetUp cannot show up here,
    // because the writer thread was not started.
    EXPECT_TRUE(pty.read_some(1, 100).empty()) << "no reset for the first variant";
}

TEST_F(UartTest, NewerVariantGetsTheRawResetAfterEveryBaudChange)
{
    Pty pty;
    UartDrv_Configure(115200, pty.slave.c_str());
    // Set after the port is configured, so the reset read below belongs to the baud change.
    g_chipVersion = CHIP_VERSION_B;
    change_baudrate(921600);
    Bytes got = pty.read_some(UART_RESET_PKT_LEN);
    EXPECT_EQ(got, Bytes(uart_hci_reset_pkt, uart_hci_reset_pkt + UART_RESET_PKT_LEN));
}

TEST_F(UartTest, RestartResetWritesTheRawFrameAndClosesThePort)
{
    Pty pty;
    UartDrv_sendhci_reset(500000, pty.slave.c_str());
    EXPECT_EQ(uart_fd(), -1);
    // The port is already closed at this point; the bytes are read from what the pseudo-terminal
    // still buffers.
    EXPECT_EQ(pty.read_some(UART_RESET_PKT_LEN),
              Bytes(uart_hci_reset_pkt, uart_hci_reset_pkt + UART_RESET_PKT_LEN));
}

TEST_F(UartTest, ThreadsMoveFramesBothWaysThroughThePty)
{
    Pty pty;
    UartDrv_Configure(115200, pty.slave.c_str());
    ASSERT_EQ(UartDrv_Start(), 1);
    EXPECT_EQ(UartDrv_Start(), 0) << "threads already running";
    // The SYNC queued by the link initialisation goes out through the writer.
    Bytes sync = h5_frame(15, 0, 0, 0, {0x01, 0x7E});
    EXPECT_EQ(pty.read_some(sync.size()), sync);

    Bytes in = h5_frame(15, 0, 0, 0, {0x02, 0x7D});
    ASSERT_EQ(write(pty.master, in.data(), in.size()), (ssize_t)in.size());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    H5Status st;
    // The reader thread only fills the ring; the scheduler still runs on this thread, so the loop
    // has to call run until the answer has arrived and been handled, for at most 3 s.
    do {
        run();
        h5_status(&st);
    } while (st.state != H5_INITIALISED && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(st.state, H5_INITIALISED);
    Bytes config = h5_frame(15, 0, 0, 0, {0x03, 0xFC, 0x14});
    EXPECT_EQ(pty.read_some(config.size()), config);

    // A counting pattern makes lost or reordered bytes visible, and the size forces at least 74
    // reads of 4096 bytes. The scheduler is not run after this point, so no link frame is queued
    // into the block.
    Bytes big(300000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)i;
    uint32_t q = 0;
    ASSERT_EQ(UartDrv_Tx(big.data(), (uint32_t)big.size(), &q), 1);
    EXPECT_EQ(q, big.size());
    EXPECT_EQ(pty.read_some(big.size(), 5000), big);

    UartDrv_Stop();
    EXPECT_EQ(uart_fd(), -1);
}

TEST_F(UartTest, FullTransmitRingRefusesTheWholePacket)
{
    // Drains the SYNC queued by SetUp, as the arithmetic below needs an empty ring.
    sent();
    Bytes chunk(UART_RING_SIZE - 10, 0x55);
    uint32_t q = 99;
    ASSERT_EQ(UartDrv_Tx(chunk.data(), (uint32_t)chunk.size(), &q), 1);
    // One byte more than the 10 that are free: the packet is refused whole, the queued count is
    // set to 0 and the pending bytes stay as they were.
    Bytes more(11, 0x66);
    EXPECT_EQ(UartDrv_Tx(more.data(), (uint32_t)more.size(), &q), 0);
    EXPECT_EQ(q, 0u);
    EXPECT_EQ(uartTxPending(), chunk.size());
    Bytes ten(10, 0x77);
    // Exactly fills the ring, which shows that all UART_RING_SIZE bytes are usable and no slot is
    // kept back to tell full from empty.
    EXPECT_EQ(UartDrv_Tx(ten.data(), 10, &q), 1);
    std::vector<uint8_t> out(UART_RING_SIZE);
    EXPECT_EQ(uartTxRingTake(out.data(), (uint32_t)out.size()), UART_RING_SIZE);
    EXPECT_EQ(out.back(), 0x77);
}

TEST_F(UartTest, ReceiveRingIsBoundedByItsFreeRoomAndWrapsAtItsEnd)
{
    make_active();
    // Fill to the brim: nothing more is taken, nothing is overwritten.
    Bytes fill(UART_RING_SIZE - 6, 0x00);
    // Zeros contain no 0xC0 delimiter, so they pass through the receiver without producing a
    // delivery, and the count of one at the end belongs to the real frame.
    ASSERT_EQ(uartRxRingPut(fill.data(), (uint32_t)fill.size()), fill.size());
    Bytes extra(10, 0x00);
    // Unlike the transmit ring, this one accepts part of a block: 6 of the 10 bytes fit, and the
    // next attempt gets 0.
    EXPECT_EQ(uartRxRingPut(extra.data(), 10), 6u);
    EXPECT_EQ(uartRxRingPut(extra.data(), 10), 0u);
    raise_bg_int1();
    run();
    EXPECT_EQ(uartRxPending(), 0u);
    // The write position now sits 6 bytes before the end: a frame put now
    // crosses it and is still delivered whole, in order.
    Bytes frame = h5_frame(4, 0, 0, 0, {0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
    ASSERT_GT(frame.size(), 6u);
    feed(frame);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].data, (Bytes{0x0E, 0x04, 0x01, 0x01, 0x10, 0x00}));
}

} // namespace
