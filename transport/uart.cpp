// Serial port driver: port set-up, rings, reader and writer threads, the
// receive vector and the transport start and stop.
#include "transport/uart.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "drivers/scheduler/sched.h"
#include "transport/bringup.h"
#include "transport/h5.h"

// Moves bytes between the serial port and the link layer through two rings. readerThread fills
// s_rx and raises vector 1, where uartRxInterrupt feeds h5_rx_putmsg; UartDrv_Tx fills s_tx and
// wakes writerThread, which writes to the port. Each ring allows one producer moving wpos and one
// consumer moving rpos; count, kept under the mutex, hands the bytes over and changes only after
// they have been copied or used. hciTransportStart sets up vectors and link before the threads
// run, and hciTransportStop ends the threads before it closes the link.
const uint8_t uart_hci_reset_pkt[UART_RESET_PKT_LEN] = {0xC0, 0xF7, 0x31, 0x00, 0xD7, 0x03,
                                                        0x0C, 0x00, 0x05, 0x90, 0xC0};

namespace {

// A blocked read gives up after this long so that a stop request is seen
// even when the controller stays silent.
constexpr int READER_POLL_MS = 100;
// Pause of the reader after a read error or while the receive ring is full.
constexpr useconds_t READER_BACKOFF_US = 1000;

// Bytes belong to the consumer once counted and to the producer once uncounted. count also tells a
// full ring from an empty one, as wpos equals rpos in both.
struct Ring {
    uint8_t buf[UART_RING_SIZE];
    uint32_t wpos;
    uint32_t rpos;
    uint32_t count; // under its mutex
};

Ring s_rx;
Ring s_tx;
pthread_mutex_t s_rxMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t s_txMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_txCond = PTHREAD_COND_INITIALIZER;

int s_fd = -1;
uint32_t s_curBaud = 0;
int s_traceSwitch = 0;

// Run requests (relaxed flags) and whether each thread is still inside its
// loop: a thread clears its running flag with release as its last touch of
// the port and the rings, and the stop reads it with acquire before it
// closes the port.
std::atomic<int> s_rxRun{0};
std::atomic<int> s_rxRunning{0};
std::atomic<int> s_txRun{0};
std::atomic<int> s_txRunning{0};
int s_stopCount = 0;

struct BaudEntry {
    uint32_t baud;
    speed_t code;
};

// termios takes these codes, not plain numbers; a rate absent here cannot be set.
const BaudEntry BAUD_TABLE[] = {
    {0, B0}, {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
    {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
    {230400, B230400}, {460800, B460800}, {500000, B500000}, {576000, B576000},
    {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// Resets positions that the threads move without a lock, so neither thread may be running.
void rings_clear()
{
    pthread_mutex_lock(&s_rxMutex);
    s_rx.wpos = s_rx.rpos = s_rx.count = 0;
    pthread_mutex_unlock(&s_rxMutex);
    pthread_mutex_lock(&s_txMutex);
    s_tx.wpos = s_tx.rpos = s_tx.count = 0;
    pthread_mutex_unlock(&s_txMutex);
}

void set_speed(struct termios *tio, uint32_t baud)
{
    long code = uartBaudCode(baud);
    if (code < 0)
        return; // the port keeps its previous speed
    cfsetispeed(tio, (speed_t)code);
    cfsetospeed(tio, (speed_t)code);
}

uint32_t rx_count()
{
    pthread_mutex_lock(&s_rxMutex);
    uint32_t c = s_rx.count;
    pthread_mutex_unlock(&s_rxMutex);
    return c;
}

// Room for one read at the write position: never past the ring end and
// never more than is free, so unconsumed bytes are never overwritten.
uint32_t rx_room()
{
    uint32_t used = rx_count();
    uint32_t room = UART_RING_SIZE - used;
    uint32_t toEnd = UART_RING_SIZE - s_rx.wpos;
    // With 100 bytes free but wpos 30 short of the end, the result is 30; the next read continues
    // at the start.
    return room < toEnd ? room : toEnd;
}

void rx_commit(uint32_t n)
{
    s_rx.wpos += n;
    if (s_rx.wpos >= UART_RING_SIZE)
        s_rx.wpos = 0;
    pthread_mutex_lock(&s_rxMutex);
    s_rx.count += n;
    pthread_mutex_unlock(&s_rxMutex);
}

void *readerThread(void *)
{
    prctl(PR_SET_NAME, "readerThread", 0, 0, 0);
    DLOGD("%s tid=%d\n", "readerThread", (int)syscall(SYS_gettid));
    s_rxRunning.store(1, std::memory_order_relaxed);
    while (s_rxRun.load(std::memory_order_relaxed) == 1) {
        // Raises the vector again for bytes left from earlier rounds, even if the port is now
        // silent.
        if (rx_count() != 0)
            raise_bg_int1();
        uint32_t room = rx_room();
        if (room > UART_READ_CHUNK)
            room = UART_READ_CHUNK;
        // A full ring leaves new bytes in the kernel's buffer until uartRxInterrupt makes room;
        // the loop also re-checks the stop request.
        if (room == 0) {
            usleep(READER_BACKOFF_US);
            continue;
        }
        struct pollfd pfd = {s_fd, POLLIN, 0};
        int pr = poll(&pfd, 1, READER_POLL_MS);
        if (pr <= 0)
            continue;
        ssize_t n = read(s_fd, s_rx.buf + s_rx.wpos, room);
        if (n > 0) {
            rx_commit((uint32_t)n);
            raise_bg_int1();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            usleep(READER_BACKOFF_US);
        } else {
            usleep(UART_READER_IDLE_US);
        }
    }
    s_rxRunning.store(0, std::memory_order_release);
    DLOGD("%s exitting...\n", "readerThread");
    return nullptr;
}

void *writerThread(void *)
{
    prctl(PR_SET_NAME, "writerThread", 0, 0, 0);
    DLOGD("%s tid=%d\n", "writerThread", (int)syscall(SYS_gettid));
    pthread_mutex_lock(&s_txMutex);
    s_txRunning.store(1, std::memory_order_relaxed);
    while (s_txRun.load(std::memory_order_relaxed) == 1) {
        // Waits in a loop, since a wake-up may come from a stop or for no reason. The wait
        // releases the mutex so that UartDrv_Tx can add bytes.
        while (s_tx.count == 0 && s_txRun.load(std::memory_order_relaxed) == 1)
            pthread_cond_wait(&s_txCond, &s_txMutex);
        uint32_t n = s_tx.count;
        // The port write may block, so it runs without the lock; count keeps its old value, and
        // UartDrv_Tx cannot reuse the bytes being written.
        pthread_mutex_unlock(&s_txMutex);
        uint32_t toEnd = UART_RING_SIZE - s_tx.rpos;
        // A wrapped stretch takes two rounds, the second from the ring start.
        if (n > toEnd)
            n = toEnd;
        if (n > 0) {
            bt_send_data(s_fd, s_tx.buf + s_tx.rpos, n);
            s_tx.rpos += n;
            if (s_tx.rpos >= UART_RING_SIZE)
                s_tx.rpos = 0;
        }
        pthread_mutex_lock(&s_txMutex);
        // Subtracts n instead of clearing, because more may have been queued during the write.
        s_tx.count -= n;
    }
    s_txRunning.store(0, std::memory_order_release);
    pthread_mutex_unlock(&s_txMutex);
    DLOGD("%s exitting...\n", "writerThread");
    return nullptr;
}

void h5_tx_vector(SchedInstance *inst) { h5TxInterrupt(inst); }

} // namespace

long uartBaudCode(uint32_t baud)
{
    for (const BaudEntry &e : BAUD_TABLE)
        if (e.baud == baud)
            return (long)e.code;
    // -1 marks failure, since 0 is the code of B0.
    return -1;
}

int uart_fd() { return s_fd; }
uint32_t uart_cur_baud() { return s_curBaud; }
int uart_trace_switch() { return s_traceSwitch; }
void uart_set_trace_switch(int on) { s_traceSwitch = on ? 1 : 0; }

void UartDrv_Configure(uint32_t baud, const char *path)
{
    // A port still open is closed first and leftover ring bytes are dropped, so old data never
    // mixes with the new port's.
    if (s_fd >= 0) {
        close(s_fd);
        s_fd = -1;
        rings_clear();
    }
    DLOGD("%s opening %s:%ld", __func__, path, (long)baud);
    s_fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s_fd < 0) {
        char msg[320];
        snprintf(msg, sizeof(msg), "open_port: Unable to open serial port - %s", path);
        perror(msg);
        // Ends the process, so callers never go on with a failed open.
        exit(0);
    }
    struct termios tio;
    if (tcgetattr(s_fd, &tio) < 0) {
        DLOGE("%s error: tcgetattr fd", __func__);
        exit(0);
    }
    s_curBaud = baud;
    set_speed(&tio, baud);
    // Raw input: no byte is translated or taken as flow control, which matters because frames hold
    // any value, 0x11 and 0x13 included.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARODD | CSTOPB | CRTSCTS);
    // Eight data bits with even parity, as PARODD is cleared above; CLOCAL ignores the modem
    // lines.
    tio.c_cflag |= CS8 | PARENB | CREAD | CLOCAL;
    // With these two settings a read waits for at least one byte and then returns what is there.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcflush(s_fd, TCIFLUSH);
    if (tcsetattr(s_fd, TCSANOW, &tio) < 0) {
        // A pseudo-terminal standing in for the UART carries no parity bit
        // and refuses it; everything else of the set-up still applies.
        int err = errno;
        tio.c_cflag &= ~PARENB;
        if (err != EINVAL || tcsetattr(s_fd, TCSANOW, &tio) < 0) {
            // The second tcsetattr may have changed errno; this lets perror name the first
            // failure.
            errno = err;
            perror("tcsetattr serial_fd");
            return;
        }
        DLOGD("%s %s takes no parity, running without", __func__, path);
    }
    tcflush(s_fd, TCIFLUSH);
}

void UartDrv_sendhci_reset(uint32_t baud, const char *path)
{
    DLOGD("%s ", __func__);
    UartDrv_Configure(baud, path);
    bt_send_data(s_fd, uart_hci_reset_pkt, sizeof(uart_hci_reset_pkt));
    usleep(UART_RESET_WAIT_US);
    close(s_fd);
    s_fd = -1;
}

void change_baudrate(uint32_t baud)
{
    struct termios tio;
    if (tcgetattr(s_fd, &tio) < 0) {
        DLOGE("%s error: tcgetattr fd", __func__);
        return;
    }
    set_speed(&tio, baud);
    if (tcsetattr(s_fd, TCSANOW, &tio) < 0) {
        DLOGE("%s error: tcsetattr serial_fd", __func__);
        return;
    }
    // Drops bytes queued in either direction around the speed change, before anything is sent at
    // the new rate.
    tcflush(s_fd, TCIOFLUSH);
    s_curBaud = baud;
    DLOGD("%s : baudrate(%d) flush delay 20 ms", __func__, (int)baud);
    usleep(UART_BAUD_FLUSH_WAIT_US);
    // This chip version gets a reset after the speed change; the second flush discards whatever
    // arrived or stayed queued meanwhile.
    if (g_chipVersion.load(std::memory_order_relaxed) == CHIP_VERSION_B) {
        bt_send_data(s_fd, uart_hci_reset_pkt, sizeof(uart_hci_reset_pkt));
        DLOGD("%s SEND RESET BLUETOOTH", __func__);
        usleep(UART_BAUD_FLUSH_WAIT_US);
        tcflush(s_fd, TCIOFLUSH);
    }
}

void uartRegisterInterrupts()
{
    rings_clear();
    register_bg_int(1, uartRxInterrupt);
    register_bg_int(2, h5_tx_vector);
    // The mutexes and the condition are statically initialised, so threads
    // that outlive a re-registration never see them re-made under them.
}

int UartDrv_Start()
{
    // A thread asked to run counts as running until it has ended, so two
    // quick starts never make two readers.
    int txBusy = s_txRunning.load(std::memory_order_acquire) || s_txRun.load(std::memory_order_relaxed);
    int rxBusy = s_rxRunning.load(std::memory_order_acquire) || s_rxRun.load(std::memory_order_relaxed);
    if (txBusy || rxBusy) {
        DLOGE("%s error: Tx_Thread(%s) || Rx_Thread(%s)\n", __func__, txBusy ? "Running" : "Stoped",
              rxBusy ? "Running" : "Stoped");
        return 0;
    }
    s_traceSwitch = get_btdebug() == 1 ? 1 : 0;
    pthread_t t;
    // Set before the thread exists, because its loop checks the flag at once and a second start
    // must see it.
    s_rxRun.store(1, std::memory_order_relaxed);
    if (pthread_create(&t, nullptr, readerThread, nullptr) != 0) {
        DLOGE("%s error: failed to create reader thread\n", __func__);
        // Withdrawn again, or the next start would find the reader busy.
        s_rxRun.store(0, std::memory_order_relaxed);
        return 0;
    }
    // Detached, so nobody joins it; UartDrv_Stop watches the running flags instead.
    pthread_detach(t);
    s_txRun.store(1, std::memory_order_relaxed);
    if (pthread_create(&t, nullptr, writerThread, nullptr) != 0) {
        DLOGE("%s error: failed to create writer thread\n", __func__);
        s_txRun.store(0, std::memory_order_relaxed);
        return 0;
    }
    pthread_detach(t);
    return 1;
}

void UartDrv_Stop()
{
    auto running = [] {
        return s_rxRunning.load(std::memory_order_acquire) || s_txRunning.load(std::memory_order_acquire);
    };
    if (!running() && !s_rxRun.load(std::memory_order_relaxed) && !s_txRun.load(std::memory_order_relaxed)) {
        DLOGE("%s error: Tx_Thread(%s) && Rx_Thread(%s)\n", __func__, "Stoped", "Stoped");
        return;
    }
    s_rxRun.store(0, std::memory_order_relaxed);
    // The flag is cleared and signalled under the mutex, so the writer cannot check it, miss the
    // broadcast and then sleep.
    pthread_mutex_lock(&s_txMutex);
    s_txRun.store(0, std::memory_order_relaxed);
    pthread_cond_broadcast(&s_txCond);
    pthread_mutex_unlock(&s_txMutex);
    usleep(UART_STOP_WAIT_US);
    int count = 0;
    // The reader notices the request when its poll of up to 100 ms ends, the writer when its
    // current write ends.
    while (running() && count < UART_STOP_TRIES) {
        usleep(UART_STOP_RETRY_US);
        pthread_mutex_lock(&s_txMutex);
        pthread_cond_broadcast(&s_txCond);
        pthread_mutex_unlock(&s_txMutex);
        count++;
        if (count % 10 == 0)
            DLOGE("%s error: RxThread Exiting count(%d), tx_running(%d) rx_running(%d)", __func__, count,
                  s_txRunning.load(std::memory_order_relaxed), s_rxRunning.load(std::memory_order_relaxed));
    }
    s_stopCount = count;
    DLOGD("%s rx_stop_count(%d)", __func__, count);
    if (!running()) {
        if (s_fd >= 0)
            close(s_fd);
        s_fd = -1;
        DLOGD("%s threads stopeed\n", __func__);
    } else {
        DLOGE("%s error: The Rx_Thread && Tx_Thread is error", __func__);
        s_rxRunning.store(0, std::memory_order_relaxed);
        s_txRunning.store(0, std::memory_order_relaxed);
    }
}

int UartDrv_Tx(const uint8_t *bytes, uint32_t len, uint32_t *queued)
{
    pthread_mutex_lock(&s_txMutex);
    uint32_t used = s_tx.count;
    pthread_mutex_unlock(&s_txMutex);
    // All or nothing, so a block is never split by a refusal. Space can only grow after the check,
    // as the writer only removes bytes.
    if (len > UART_RING_SIZE - used) {
        DLOGE("%s error: num_to_send > (QUEUE_SIZE - UART0_TX_numbers)", __func__);
        if (queued)
            *queued = 0;
        return 0;
    }
    // With 10 bytes left before the end and 25 to store, 10 go there and 15 to the start; wpos
    // becomes 15.
    uint32_t first = UART_RING_SIZE - s_tx.wpos;
    if (first > len)
        first = len;
    memcpy(s_tx.buf + s_tx.wpos, bytes, first);
    if (len > first)
        memcpy(s_tx.buf, bytes + first, len - first);
    s_tx.wpos = (s_tx.wpos + len) % UART_RING_SIZE;
    pthread_mutex_lock(&s_txMutex);
    s_tx.count += len;
    pthread_cond_signal(&s_txCond);
    pthread_mutex_unlock(&s_txMutex);
    if (queued)
        *queued = len;
    return 1;
}

int bt_send_data(int fd, const uint8_t *bytes, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // write may take only part, so the rest is sent from where it stopped.
        ssize_t n = write(fd, bytes + done, len - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            DLOGE("%s error:  error(%d)", __func__, -errno);
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

void uartRxInterrupt(SchedInstance *)
{
    uint32_t count = rx_count();
    if (count == 0)
        return;
    uint32_t n = count;
    if (n > UART_RX_HANDOFF_MAX)
        n = UART_RX_HANDOFF_MAX;
    // Wrapped bytes are left for another run; the receiver keeps its partial frame between calls.
    uint32_t toEnd = UART_RING_SIZE - s_rx.rpos;
    if (n > toEnd)
        n = toEnd;
    // Takes at most n bytes and stops at a frame end, so used may be less; only that much is
    // released.
    uint32_t used = h5_rx_putmsg(s_rx.buf + s_rx.rpos, n);
    s_rx.rpos += used;
    if (s_rx.rpos >= UART_RING_SIZE)
        s_rx.rpos = 0;
    pthread_mutex_lock(&s_rxMutex);
    s_rx.count -= used;
    uint32_t left = s_rx.count;
    pthread_mutex_unlock(&s_rxMutex);
    if (left)
        raise_bg_int1();
}

int hciTransportStart(uint32_t baud, const char *path)
{
    // A null path keeps the port as it is already set up.
    if (path)
        UartDrv_Configure(baud, path);
    uartRegisterInterrupts();
    // Runs before the threads start, so no received byte meets a half-reset link.
    h5LinkInit();
    return UartDrv_Start();
}

void hciTransportStop()
{
    UartDrv_Stop();
    h5LinkClose();
}

uint32_t uartRxRingPut(const uint8_t *bytes, uint32_t len)
{
    // Takes the reader's place as producer, so it must not run beside readerThread. It stops at a
    // full ring and returns how much fitted.
    uint32_t done = 0;
    while (done < len) {
        uint32_t room = rx_room();
        if (room == 0)
            break;
        uint32_t n = len - done;
        if (n > room)
            n = room;
        memcpy(s_rx.buf + s_rx.wpos, bytes + done, n);
        rx_commit(n);
        done += n;
    }
    return done;
}

uint32_t uartRxPending() { return rx_count(); }

uint32_t uartTxRingTake(uint8_t *out, uint32_t max)
{
    // Takes the writer's place as consumer, so it must not run beside writerThread. count drops
    // only at the end, which keeps the bytes reserved while they are copied.
    pthread_mutex_lock(&s_txMutex);
    uint32_t n = s_tx.count;
    pthread_mutex_unlock(&s_txMutex);
    if (n > max)
        n = max;
    uint32_t done = 0;
    while (done < n) {
        uint32_t chunk = UART_RING_SIZE - s_tx.rpos;
        if (chunk > n - done)
            chunk = n - done;
        memcpy(out + done, s_tx.buf + s_tx.rpos, chunk);
        s_tx.rpos = (s_tx.rpos + chunk) % UART_RING_SIZE;
        done += chunk;
    }
    pthread_mutex_lock(&s_txMutex);
    s_tx.count -= done;
    pthread_mutex_unlock(&s_txMutex);
    return done;
}

uint32_t uartTxPending()
{
    pthread_mutex_lock(&s_txMutex);
    uint32_t n = s_tx.count;
    pthread_mutex_unlock(&s_txMutex);
    return n;
}
