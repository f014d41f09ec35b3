// A real UNIX-socket client of the service's local sockets.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Owns one connected descriptor, with -1 standing for none, so a test should check ok() after
// construction. Copying is disabled because two owners would close the same descriptor. The
// reading methods wait with poll() and give up at a time limit, so a silent service cannot hang a
// test.
class SocketClient {
public:
    explicit SocketClient(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // One byte less than the array is copied into zeroed memory, which keeps the path
        // terminated.
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (connect(fd_, (sockaddr *)&sa, sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SocketClient() { closeNow(); }
    SocketClient(const SocketClient &) = delete;
    SocketClient &operator=(const SocketClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    void closeNow()
    {
        if (fd_ >= 0)
            close(fd_);
        // Makes a second call, or the destructor after an explicit close, do nothing.
        fd_ = -1;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
    // would end the test process. A partial send is false too.
    bool send(const std::string &s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
    // True once the service has read everything this client sent (nothing
    // of it is left queued on the socket).
    bool allRead() const
    {
        int queued = -1;
        return ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
    }

    // Reads exactly n bytes (or until EOF / timeout).
    std::string readN(size_t n, int ms = 5000)
    {
        std::string out;
        // The deadline is fixed once, so bytes trickling in do not extend it.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                break;
            char buf[4096];
            // The cap leaves later bytes in the socket: for n = 5000 the reads ask for at most
            // 4096 and then, if that was filled, 904.
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0)
                break;
            out.append(buf, (size_t)r);
        }
        return out;
    }

    // True when the peer closed the connection within `ms`.
    bool waitEof(int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return false;
            char buf[256];
            ssize_t r = ::read(fd_, buf, sizeof buf);
            // Data that arrives before the close is read and thrown away. A reset counts as
            // closed, as Linux reports one when the peer closes with unread input.
            if (r == 0 || (r < 0 && errno == ECONNRESET))
                return true;
        }
    }

    // True when nothing arrives within `ms`.
    bool quiet(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        // Nothing is consumed. A hang-up also wakes poll(), so a closed connection is not quiet.
        return poll(&p, 1, ms) == 0;
    }

private:
    int fd_ = -1;
};

// Polls a condition for up to `ms`.
template <class F> bool eventually(F f, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check catches a condition that became true during the final sleep, and makes f run
    // at least once even when ms is 0.
    return f();
}
