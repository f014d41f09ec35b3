// Writers of the channels. Several threads write (reader threads through the
// handlers, the scheduler thread, the worker threads), so each channel has
// its own mutex and a line is written whole before the next one starts; a
// non-blocking master that takes only part of a line gets the rest within a
// bounded wait instead of losing it.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/command_channel.h"
#include "core/dovra_log.h"
#include "core/local_sockets.h"
#include "core/monotonic_clock.h"
#include "core/service_globals.h"

namespace {

// How long one line may wait in all for a full pseudo-terminal to drain.
constexpr int CHANNEL_WRITE_BUDGET_MS = 500;

// One per channel. `stalled` is set when a line could not be finished in
// time (nobody reads the other end): later lines then do not wait until one
// goes out whole again, so a missing reader cannot hold up every sender.
struct ChannelWriter {
    pthread_mutex_t mu;
    bool stalled;
};
ChannelWriter s_cmdWriter = {PTHREAD_MUTEX_INITIALIZER, false};
ChannelWriter s_carplayWriter = {PTHREAD_MUTEX_INITIALIZER, false};
ChannelWriter s_zjWriter = {PTHREAD_MUTEX_INITIALIZER, false};

CmdFdFn s_zjFdSource = get_zj_socket_fd;

int poll_writable(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLOUT, 0};
    int r = poll(&pfd, 1, timeoutMs);
    if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL))) {
        errno = EIO;
        return -1;
    }
    return r;
}

std::atomic<CmdWriteWaitFn> s_writeWait{poll_writable};

// Writes all bytes or as many as the budget allows; the count written.
size_t write_whole(int fd, const uint8_t *p, size_t n, bool isSocket, int budgetMs)
{
    size_t off = 0;
    const uint64_t deadline = now_ms() + (uint64_t)budgetMs;
    while (off < n) {
        ssize_t w = isSocket ? send(fd, p + off, n - off, MSG_NOSIGNAL) : write(fd, p + off, n - off);
        if (w > 0) {
            off += (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t now = now_ms();
            if (now >= deadline)
                break;
            int r = s_writeWait.load()(fd, (int)(deadline - now));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            continue;
        }
        break;
    }
    return off;
}

int locked_write(ChannelWriter *w, int fd, const uint8_t *p, size_t n, bool isSocket)
{
    pthread_mutex_lock(&w->mu);
    size_t done = write_whole(fd, p, n, isSocket, w->stalled ? 0 : CHANNEL_WRITE_BUDGET_MS);
    w->stalled = done != n;
    pthread_mutex_unlock(&w->mu);
    return done == n ? 0 : -1;
}

// CR LF + text + CR LF.
std::string frame(const char *text, size_t len)
{
    std::string line;
    line.reserve(len + 4);
    line.append("\r\n", 2);
    line.append(text, len);
    line.append("\r\n", 2);
    return line;
}

} // namespace

void cmd_set_write_wait(CmdWriteWaitFn fn)
{
    s_writeWait = fn ? fn : poll_writable;
}

int cmd_zj_fd()
{
    return s_zjFdSource();
}

void cmd_set_zj_fd_source(CmdFdFn fn)
{
    s_zjFdSource = fn ? fn : get_zj_socket_fd;
}

// The socket layer reads under its listener lock, so a client replaced or
// closed meanwhile is never read through a reused descriptor number, and a
// blocked read can never hold on to a replaced client.
int cmd_zj_read(uint8_t *buf, int size)
{
    return socket_zj_read(buf, size);
}

static int send_ind_shown(const char *text, int shown)
{
    if (!text)
        return -1;
    int fd = get_ptmfs_fd();
    if (fd < 0) {
        DLOGE("%s error: virtual serial port open failed!\n", "send_ind");
        return -1;
    }
    size_t len = strlen(text);
    if (len > IND_TEXT_MAX) {
        DLOGE("%s error: line of %zu characters cut to %d\n", "send_ind", len, (int)IND_TEXT_MAX);
        len = IND_TEXT_MAX;
    }
    std::string line = frame(text, len);
    if (locked_write(&s_cmdWriter, fd, (const uint8_t *)line.data(), line.size(), false) != 0) {
        DLOGE("%s error: ------fd[%d] Error writing to the file.-------", "send_ind", fd);
        return -1;
    }
    if (shown < 0 || (size_t)shown >= len)
        DLOGE("----RSP: [%s]----", line.substr(2, len).c_str());
    else
        DLOGE("----RSP: [%s***]----", line.substr(2, (size_t)shown).c_str());
    return 0;
}

int send_ind(const char *text)
{
    return send_ind_shown(text, -1);
}

int send_ind_secret(const char *text, int shown)
{
    return send_ind_shown(text, shown < 0 ? 0 : shown);
}

int send_bin(uint8_t *buf, int len)
{
    if (!buf || len < 0)
        return -1;
    int fd = get_ptmfs_fd();
    if (fd < 0) {
        DLOGE("%s error: virtual serial port open failed!\n", __func__);
        return -1;
    }
    buf[len] = '\r';
    buf[len + 1] = '\n';
    std::string hex;
    hex.reserve((size_t)(len + 2) * 3);
    char two[4];
    for (int i = 0; i < len + 2; i++) {
        snprintf(two, sizeof two, "%02x ", buf[i]);
        hex += two;
    }
    DLOGD("%s %s", "send_bin", hex.c_str());
    if (locked_write(&s_cmdWriter, fd, buf, (size_t)len + 2, false) != 0) {
        DLOGE("%s error: ------fd[%d] Error writing to the file.-------", __func__, fd);
        return -1;
    }
    return 0;
}

int send_carplay_bytes(const char *text, size_t len)
{
    if (!text)
        return -1;
    int fd = get_carplay_ptmfs_fd();
    if (fd < 0) {
        DLOGE("%s error: spp serial port open failed!\n", "send_carplay_ind");
        return -1;
    }
    std::string line = frame(text, len);
    if (locked_write(&s_carplayWriter, fd, (const uint8_t *)line.data(), line.size(), false) != 0) {
        DLOGE("%s error: ------fd[%d] Error writing to the file.-------", "send_carplay_ind", fd);
        return -1;
    }
    if (!(len >= 2 && text[0] == 'P' && text[1] == 'B'))
        DLOGE("%s ----CARPLAY RSP: [%s]----", "send_carplay_ind", line.substr(2, len).c_str());
    return 0;
}

int send_carplay_ind(const char *text)
{
    if (!text)
        return -1;
    return send_carplay_bytes(text, strlen(text));
}

int send_zj50carplay_data(const uint8_t *data, int len)
{
    if (!data || len < 0)
        return -1;
    int fd = cmd_zj_fd();
    if (fd < 0) {
        DLOGE("%s error: virtual serial port open failed!\n", __func__);
        return -1;
    }
    DLOGD("%s dodaz5 read %d count", __func__, len);
    if (locked_write(&s_zjWriter, fd, data, (size_t)len, true) != 0) {
        DLOGE("%s error: ------fd[%d] Error writing to the file.-------", __func__, fd);
        return -1;
    }
    return 0;
}
