// The stand-in's request socket: a UNIX stream socket under HU_ROOT. One
// client at a time; each line it sends is posted to the stand-in's queue and
// answered there with one line.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/dovra_log.h"
#include "platform/hu_root.h"
#include "tests/dm_rig/standin.h"

namespace {

// Long enough for one RFCOMM frame of data as hex (1012 bytes) and the line around it.
constexpr size_t LINE_MAX_LEN = 4096;

// Accepts clients on a thread of its own, cuts what they send into lines and posts each non-empty
// line to the queue given at start; answers go back through standinSocketReply, called from
// outside that thread. The three atomics are shared between the threads, while s_queue and s_path
// are set before the thread starts. Stopping wakes the thread, joins it and only then closes the
// listening socket.
std::atomic<int> s_listen{-1};
std::atomic<int> s_client{-1};
std::atomic<bool> s_run{false};
QueueId s_queue = QUEUE_ID_NONE;
pthread_t s_thread;
std::string s_path;

void post_line(const std::string &line)
{
    char *copy = static_cast<char *>(sched_alloc(line.size() + 1));
    // The terminating zero is copied too, because the message carries no length.
    memcpy(copy, line.c_str(), line.size() + 1);
    sched_post_message(s_queue, CLASS_STANDIN_LINE, copy);
}

void serve(int fd)
{
    std::string buf;
    char chunk[256];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // Zero means the client has closed and a negative value an error; the shutdown in
        // standinSocketStop also ends the loop here.
        if (n <= 0)
            return;
        buf.append(chunk, (size_t)n);
        size_t nl;
        // One read can bring several lines or a part of one: "a\nb" posts "a" and keeps "b" for
        // the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                post_line(line);
        }
        // Whole lines are already taken out, so this limits only the unfinished rest; a client
        // that exceeds it is dropped.
        if (buf.size() > LINE_MAX_LEN)
            return;
    }
}

void *listen_thread(void *)
{
    while (s_run) {
        int fd = accept(s_listen, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        s_client = fd;
        serve(fd);
        // Withdrawn before the close, so a later reply finds no client instead of a closed
        // descriptor.
        s_client = -1;
        close(fd);
    }
    return nullptr;
}

} // namespace

int standinSocketStart(QueueId queue)
{
    s_queue = queue;
    std::string dir = hu_path(STANDIN_DIR);
    mkdir(dir.c_str(), 0700);
    s_path = dir + "/" STANDIN_SOCK_NAME;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so a length equal to the array is already too
    // long.
    if (s_path.size() >= sizeof sa.sun_path) {
        DLOGE("%s error: socket path %s too long", __func__, s_path.c_str());
        return -1;
    }
    memcpy(sa.sun_path, s_path.c_str(), s_path.size() + 1);
    // A socket file left by an earlier run would make bind fail.
    unlink(s_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
        DLOGE("%s error: cannot listen on %s (%d)", __func__, s_path.c_str(), errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    s_listen = fd;
    s_run = true;
    if (pthread_create(&s_thread, nullptr, listen_thread, nullptr) != 0) {
        s_run = false;
        close(fd);
        s_listen = -1;
        return -1;
    }
    return 0;
}

void standinSocketStop()
{
    if (!s_run)
        return;
    s_run = false;
    int fd = s_listen.exchange(-1);
    // The shutdown wakes a blocked accept; the close waits until after the join, so the descriptor
    // number cannot be reused while the thread may still hold it.
    shutdown(fd, SHUT_RDWR);
    int cl = s_client.load();
    if (cl >= 0)
        shutdown(cl, SHUT_RDWR);
    pthread_join(s_thread, nullptr);
    close(fd);
    unlink(s_path.c_str());
}

void standinSocketReply(const std::string &line)
{
    int fd = s_client.load();
    if (fd < 0)
        return;
    std::string out = line + "\n";
    // With MSG_NOSIGNAL a client that has gone gives an error to log instead of a SIGPIPE that
    // would end the process.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
        DLOGE("%s error: answer lost (%d)", __func__, errno);
}
