// Local sockets: creation, listener threads, control and data streams.
#include "core/local_sockets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "core/socket_listener.h"
#include "platform/hu_root.h"

// The listen queue length, the padding that dovra_socket_stop sends on the data socket, and the
// text buffer of the audio lines. Such a line is a 4-letter verb, three 8-digit hex fields and a
// newline: 29 characters, 30 with the NUL, so 32 bytes hold it.
enum {
    LISTEN_BACKLOG = 10,
    DATA_STOP_ZERO_BYTES = 2048,
    AUDIO_LINE_MAX = 32,
};

// One flag for all listeners: start sets it before creating a thread, and stop clears it before
// waking them, so a thread whose accept returns early leaves its loop.
std::atomic<int> g_socketRun{0};

static SocketListener s_control = {"/dev/socket/hux_control", "control_socket", -1, -1, nullptr, 1,
                                   PTHREAD_MUTEX_INITIALIZER, {}, 0};
static SocketListener s_data = {"/dev/socket/hux_data", "data_socket", -1, -1, nullptr, 1,
                                PTHREAD_MUTEX_INITIALIZER, {}, 0};
// Not a single-client record, so clientFd stays -1 and the accepted descriptor belongs to
// on_spp_socket_connected, which stores it in a slot or closes it.
static SocketListener s_spp = {"/dev/socket/hux_spp", "spp_socket", -1, -1, on_spp_socket_connected, 0,
                               PTHREAD_MUTEX_INITIALIZER, {}, 0};
static SocketListener s_zj = {"/dev/socket/zj_bt_socket", "serial_socket", -1, -1, on_zj_socket_connected, 1,
                              PTHREAD_MUTEX_INITIALIZER, {}, 0};
// Set once link mode 2 has been seen at start. Stop tests this flag rather than the mode, so the
// socket is taken down even if the mode has changed since.
static int s_zjActive;

// The format of the last open line, repeated by the play line.
static int s_audioRate, s_audioChannels, s_audioBits;

void socket_client_set_timeout(int fd)
{
    // 1000 ms gives 1 s and 0 us; 1500 ms would give 1 s and 500000 us.
    struct timeval tv;
    tv.tv_sec = SOCKET_CLIENT_SEND_TIMEOUT_MS / 1000;
    tv.tv_usec = (SOCKET_CLIENT_SEND_TIMEOUT_MS % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns a bound descriptor that is not yet listening and that the caller must close, or -1 with
// nothing left open.
int create_socket(const char *path)
{
    std::string full = hu_path(path);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One test covers both failures, and fd tells them apart. The path needs room for its NUL, so
    // a length equal to the size of sun_path is refused too.
    if (fd < 0 || full.size() >= sizeof sa.sun_path) {
        DLOGE("%s error: Failed to open socket '%s': %s\n", __func__, path,
              fd < 0 ? strerror(errno) : "path too long");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    memcpy(sa.sun_path, full.c_str(), full.size() + 1);
    size_t slash = full.rfind('/');
    if (slash != std::string::npos && slash > 0)
        hu_mkdirs(full.substr(0, slash));
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. ENOENT is the
    // normal case of no such file.
    if (unlink(full.c_str()) != 0 && errno != ENOENT)
        DLOGE("%s error: Failed to unlink old socket '%s': %s\n", __func__, path, strerror(errno));
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        DLOGE("%s error: Failed to bind socket '%s': %s\n", __func__, path, strerror(errno));
        close(fd);
        unlink(full.c_str());
        return -1;
    }
    // bind creates the file with a mode cut by the umask, and a client needs write permission on
    // it to connect.
    chmod(full.c_str(), 0666);
    DLOGD("%s Created socket '%s' with mode '%o'\n", __func__, path, 0666);
    return fd;
}

void *socket_listener(void *arg)
{
    SocketListener *l = (SocketListener *)arg;
    set_thread_name("socket_listener");
    DLOGD("%s  tid=%d", __func__, (int)syscall(SYS_gettid));
    while (g_socketRun.load(std::memory_order_relaxed)) {
        int fd = accept4(l->serverFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // stop_listener shuts the server socket down, which makes a blocked accept fail with
            // EINVAL. Other errors are logged and accept is tried again.
            if (!g_socketRun.load(std::memory_order_relaxed) || errno == EBADF || errno == EINVAL)
                break;
            DLOGE("%s error: socket server,accept error:%s\n", __func__, strerror(errno));
            // When descriptors or memory run out the connection stays queued and accept fails
            // again at once, so the pause prevents a busy loop.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                usleep(100000);
            continue;
        }
        // A client that slipped in while stop was under way has no other owner yet and is closed
        // here.
        if (!g_socketRun.load(std::memory_order_relaxed)) {
            close(fd);
            break;
        }
        // Set before the descriptor is published in the record, so that even the first write to it
        // is bounded.
        socket_client_set_timeout(fd);
        if (l->singleClient) {
            // The swap waits for a listener_send in progress; closing the old client without the
            // lock could send the rest of its bytes to a reused descriptor.
            pthread_mutex_lock(&l->lock);
            if (l->clientFd >= 0)
                close(l->clientFd);
            l->clientFd = fd;
            pthread_mutex_unlock(&l->lock);
        }
        if (l->onAccept)
            l->onAccept(fd);
    }
    return nullptr;
}

static int start_listener(SocketListener *l)
{
    l->serverFd = create_socket(l->path);
    if (l->serverFd < 0) {
        DLOGE("%s error: create %s error\n", "dovra_socket_start", l->name);
        return -1;
    }
    // Listening before the thread starts: a client may connect as soon as
    // the set-up returns.
    if (listen(l->serverFd, LISTEN_BACKLOG) != 0) {
        DLOGE("%s error: socket server,listen error:%s\n", "socket_listener", strerror(errno));
        return 0;
    }
    int err = pthread_create(&l->thread, nullptr, socket_listener, l);
    if (err != 0) {
        DLOGE("%s error: create %s thread error:%s\n", "dovra_socket_start", l->name, strerror(err));
        return -1;
    }
    // Set only after the thread exists, because stop_listener joins on this flag.
    l->threadStarted = 1;
    return 0;
}

// Sends on the record's current client. The lock keeps the descriptor from
// being closed (and its number reused) while it is written.
static const char *writer_name(const char *what)
{
    // The callers pass "control", "data" or "serial", so the first letter is enough to pick the
    // function name for the log.
    if (what[0] == 'c')
        return "dovra_socket_control_write";
    if (what[0] == 'd')
        return "dovra_socket_data_write";
    return "socket_zj_write";
}

// Returns `length` once the socket has taken every byte, otherwise -1, in which case a first part
// may already have gone out. A length of 0 with a client present sends nothing and returns 0.
static int listener_send(SocketListener *l, const void *bytes, int length, const char *what)
{
    if (!bytes || length < 0)
        return -1;
    pthread_mutex_lock(&l->lock);
    if (l->clientFd < 0) {
        pthread_mutex_unlock(&l->lock);
        DLOGE("%s error: send %s socket fd==-1", writer_name(what), what);
        return -1;
    }
    const char *p = (const char *)bytes;
    int left = length;
    int result = length;
    while (left > 0) {
        ssize_t n = send(l->clientFd, p, (size_t)left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, since the log call may change errno.
            int err = errno;
            DLOGE("%s error: send %s socket error:%s\n", writer_name(what), what, strerror(err));
            // Only a broken connection forgets the client. After a send timeout (EAGAIN) the write
            // fails but the client stays for the next one.
            if (err == EPIPE || err == ECONNRESET) {
                close(l->clientFd);
                l->clientFd = -1;
            }
            result = -1;
            break;
        }
        // send may take less than asked: 1500 of 2048 bytes leave 548 for the next turn.
        p += n;
        left -= (int)n;
    }
    pthread_mutex_unlock(&l->lock);
    return result;
}

int dovra_socket_control_write(const void *bytes, int length)
{
    return listener_send(&s_control, bytes, length, "control");
}

int dovra_socket_data_write(const void *bytes, int length)
{
    return listener_send(&s_data, bytes, length, "data");
}

int socket_audio_open(int rate, int channels, int bits)
{
    s_audioRate = rate;
    s_audioChannels = channels;
    s_audioBits = bits;
    DLOGD("SOCKET: rate %d channel %d bit %d", rate, channels, bits);
    char line[AUDIO_LINE_MAX];
    // 44100 Hz, 2 channels and 16 bits give "open0000ac440000000200000010" and a newline.
    int n = snprintf(line, sizeof line, "open%08x%08x%08x\n", (unsigned)rate, (unsigned)channels, (unsigned)bits);
    DLOGD("SOCKET: %s", line);
    dovra_socket_control_write(line, n);
    return 1;
}

// Repeats the stored format in a play line, or sends nothing while music is muted. The result is 1
// either way, even when the write fails.
int socket_audio_play()
{
    int mute = get_music_mute();
    DLOGD("SOCKET: is_mute = %d\n", mute);
    if (mute)
        return 1;
    char line[AUDIO_LINE_MAX];
    int n = snprintf(line, sizeof line, "play%08x%08x%08x\n", (unsigned)s_audioRate, (unsigned)s_audioChannels,
                     (unsigned)s_audioBits);
    DLOGD("SOCKET:  %s", line);
    dovra_socket_control_write(line, n);
    return 1;
}

int socket_audio_stop()
{
    DLOGD("SOCKET: stop nothing\n");
    return 1;
}

int socket_audio_pause()
{
    DLOGD("SOCKET: pause nothing\n");
    return 1;
}

void on_zj_socket_connected(int fd)
{
    DLOGD("%s  zj_fd(%d)", __func__, fd);
}

// The number is a snapshot: a new client or a failed read may close it once the lock is released.
// Transfers therefore go through socket_zj_read and socket_zj_write.
int get_zj_socket_fd()
{
    pthread_mutex_lock(&s_zj.lock);
    int fd = s_zjActive ? s_zj.clientFd : -1;
    pthread_mutex_unlock(&s_zj.lock);
    return fd;
}

int socket_zj_write(const void *bytes, int length)
{
    return listener_send(&s_zj, bytes, length, "serial");
}

int socket_zj_read(void *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    pthread_mutex_lock(&s_zj.lock);
    int fd = s_zjActive ? s_zj.clientFd : -1;
    ssize_t n = -1;
    if (fd >= 0) {
        // Does not wait, so the lock is not held while the client is silent.
        n = recv(fd, buf, (size_t)size, MSG_DONTWAIT);
        // The meaning of 0 changes here: recv returns 0 when the client has closed, which becomes
        // -1, while "nothing there yet" becomes 0.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            n = 0;
        } else if (n <= 0) {
            // The client left: forget it so that it is not read again.
            close(fd);
            s_zj.clientFd = -1;
            n = -1;
        }
    }
    pthread_mutex_unlock(&s_zj.lock);
    return (int)n;
}

int dovra_socket_start()
{
    // Must come before the first thread is created, or that thread would find the flag clear and
    // end at once.
    g_socketRun.store(1, std::memory_order_relaxed);
    // Stops at the first failure. dovra_socket_stop copes with records that never started, since
    // their descriptor is -1 and threadStarted is 0.
    if (start_listener(&s_control) != 0 || start_listener(&s_data) != 0 || start_listener(&s_spp) != 0) {
        dovra_socket_stop();
        return -1;
    }
    spp_socket_init();
    if (get_link_mode() == 2) {
        // Set before the start, so that a failure is also cleaned up by the branch in
        // dovra_socket_stop that tests it.
        s_zjActive = 1;
        if (start_listener(&s_zj) != 0) {
            dovra_socket_stop();
            return -1;
        }
    }
    return 0;
}

// Wakes the listener out of accept and waits for it to end, so that the
// server descriptor is never used after it is closed.
static void stop_listener(SocketListener *l)
{
    // Closing alone would not wake a thread already blocked in accept, and the join below would
    // then hang.
    if (l->serverFd >= 0)
        shutdown(l->serverFd, SHUT_RDWR);
    if (l->threadStarted) {
        pthread_join(l->thread, nullptr);
        l->threadStarted = 0;
    }
    pthread_mutex_lock(&l->lock);
    if (l->serverFd >= 0) {
        close(l->serverFd);
        l->serverFd = -1;
    }
    // SPP clients are left alone here, as they belong to the bridge's slots.
    if (l->singleClient && l->clientFd >= 0)
        close(l->clientFd);
    l->clientFd = -1;
    pthread_mutex_unlock(&l->lock);
}

void dovra_socket_stop()
{
    g_socketRun.store(0, std::memory_order_relaxed);
    // Goes out before stop_listener closes the client; without a client it is merely logged.
    dovra_socket_control_write("stop\n", 5);
    stop_listener(&s_control);
    unlink(hu_path(s_control.path).c_str());
    DLOGD("%s close control socket\n", __func__);

    // The data client reads these zeros last: silence in signed PCM, 512 frames at 16-bit stereo.
    static const char zeros[DATA_STOP_ZERO_BYTES] = {0};
    dovra_socket_data_write(zeros, sizeof zeros);
    stop_listener(&s_data);
    unlink(hu_path(s_data.path).c_str());
    DLOGD("%s close data socket\n", __func__);

    stop_listener(&s_spp);
    unlink(hu_path(s_spp.path).c_str());
    unlink(hu_path("/dev/socket/hux_serial").c_str());
    DLOGD("%s close spp socket\n", __func__);

    if (s_zjActive) {
        pthread_mutex_lock(&s_zj.lock);
        if (s_zj.clientFd >= 0)
            shutdown(s_zj.clientFd, SHUT_RDWR);
        pthread_mutex_unlock(&s_zj.lock);
        stop_listener(&s_zj);
        unlink(hu_path(s_zj.path).c_str());
        // Cleared last, so a second stop skips this branch and get_zj_socket_fd answers -1.
        s_zjActive = 0;
        DLOGD("%s close serial socket\n", __func__);
    }
}
