// The applications' side of the two pseudo-terminals, for tests: the slaves
// opened through their links under the test root.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "core/command_channel.h"
#include "core/service_globals.h"
#include "platform/hu_root.h"
#include "test_root.h"

// Plays the application at the far end of a pseudo-terminal. open_link() has the channel code
// create the master and then opens the slave through its link; put() writes to the slave, while
// drain() and read_n() collect what was sent from the master side. The slave is non-blocking, and
// both the reading and the writing loops count on that. framed() builds the bytes expected for one
// text.
struct PtyPeer {
    int master = -1;
    int slave = -1;

    bool open_link(const TestRoot &root, const char *fixed)
    {
        master = cmd_channel_open_pty(fixed);
        if (master < 0)
            return false;
        // O_NOCTTY keeps the slave from becoming the controlling terminal of the test process. If
        // this open fails, master stays open until close_all().
        slave = open(root.at(fixed).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return slave >= 0;
    }
    void close_all()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
        // With both at -1 a second close_all() does nothing.
        slave = master = -1;
    }
    void put(const std::string &bytes) const
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t w = write(slave, bytes.data() + off, bytes.size() - off);
            if (w > 0) {
                off += (size_t)w;
                continue;
            }
            // A write that takes nothing waits up to 100 ms for room and is then tried again from
            // the same offset.
            pollfd p{slave, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
    // Everything that is already waiting (the senders write synchronously).
    std::string drain() const
    {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = read(slave, buf, sizeof buf);
            // An empty queue gives -1 at once on the non-blocking slave, which ends the loop.
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    // Reads until `want` bytes arrived or `timeoutMs` passed.
    std::string read_n(size_t want, int timeoutMs = 5000) const
    {
        std::string out;
        char buf[4096];
        timespec t0{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (out.size() < want) {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            // The nanosecond difference may be negative and the sum is still right: from 1.9 s to
            // 2.1 s it is 1000 - 800 = 200 ms.
            long spent = (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
            if (spent >= timeoutMs)
                break;
            pollfd p{slave, POLLIN, 0};
            if (poll(&p, 1, (int)(timeoutMs - spent)) <= 0)
                continue;
            // Asking for no more than the missing bytes leaves later data in the queue for the
            // next read.
            ssize_t n = read(slave, buf, std::min(sizeof buf, want - out.size()));
            if (n > 0)
                out.append(buf, (size_t)n);
        }
        return out;
    }
};

inline std::string framed(const std::string &text)
{
    return "\r\n" + text + "\r\n";
}
