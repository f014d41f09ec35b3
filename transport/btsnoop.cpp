// btsnoop trace writer. The trace holds link keys and PIN replies, so it is
// created owner-only, never through a symbolic link, and never replaces an
// existing file: an older trace is moved aside under a time-stamped name.
#include "transport/btsnoop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/dovra_log.h"
#include "platform/fd_io.h"
#include "platform/hu_root.h"
#include "transport/bringup.h"
#include "transport/uart.h"

namespace {

// Appends HCI packets to a trace that is opened on first use: save_snoop checks the trace switch,
// the bring-up state and the type, then calls open_trace if s_fd holds no descriptor. open_trace
// lets move_aside free the trace's name, creates the file and writes its header. Each packet is
// then sized from its own header by btsnoop_record_len and written as a big-endian record header
// followed by the payload. s_fd has no lock, so save_snoop and btsnoop_close must not overlap.
constexpr mode_t TRACE_MODE = 0600;
// Moved-aside names tried when the time-stamped name is taken already.
constexpr int ASIDE_TRIES = 100;

int s_fd = -1;

// Big-endian, the byte order of btsnoop fields: 1002 is stored as 00 00 03 EA.
void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}


// Moves an existing trace aside without replacing anything: link() fails
// on an existing name, so a taken name is never overwritten.
void move_aside(const std::string &dir, const std::string &path)
{
    struct stat st;
    // lstat looks at the name itself, so a dangling symbolic link also counts as present.
    if (lstat(path.c_str(), &st) != 0)
        return;
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char base[64];
    // At 09:05:07 the first name tried ends in _090507, the next in _090507_1.
    snprintf(base, sizeof(base), "/" BTSNOOP_NAME "_%02d%02d%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    for (int i = 0; i < ASIDE_TRIES; i++) {
        std::string aside = dir + base;
        if (i > 0)
            aside += "_" + std::to_string(i);
        if (link(path.c_str(), aside.c_str()) == 0) {
            // The old name goes only after the new one exists, so the trace has a name throughout.
            unlink(path.c_str());
            DLOGD("#############rename %s/btsnoop_hci.log --> %s##############", dir.c_str(), aside.c_str());
            int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                syncfs(dfd);
                close(dfd);
            }
            return;
        }
        // Only a taken name is worth another suffix; other errors end the search.
        if (errno != EEXIST)
            break;
    }
    DLOGE("%s error: cannot move %s aside (%d)", "save_snoop", path.c_str(), errno);
}

int open_trace()
{
    std::string dir = hu_path(BTSNOOP_DIR);
    std::string path = dir + "/" BTSNOOP_NAME;
    move_aside(dir, path);
    // O_EXCL makes this fail if move_aside had to leave the name in place.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, TRACE_MODE);
    if (fd < 0)
        return -1;
    if (btsnoop_write_header(fd) != 0) {
        close(fd);
        return -1;
    }
    DLOGD("#############create %s/btsnoop_hci.log##############", dir.c_str());
    return fd;
}

} // namespace

// Adds the indicator and header bytes to the length field: an ACL packet starting 01 20 05 00
// gives 5 + 5 = 10.
uint32_t btsnoop_record_len(uint8_t type, const uint8_t *pkt, uint32_t len)
{
    switch (type) {
    case 1:
        return len >= 3 ? (uint32_t)pkt[2] + 4 : 0;
    case 2:
        return len >= 4 ? (uint32_t)(pkt[2] | (pkt[3] << 8)) + 5 : 0;
    case 3:
        return len >= 3 ? (uint32_t)pkt[2] + 4 : 0;
    case 4:
        return len >= 2 ? (uint32_t)pkt[1] + 3 : 0;
    default:
        return 0;
    }
}

int btsnoop_write_header(int fd)
{
    uint8_t hdr[BTSNOOP_HEADER_LEN] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    put32(hdr + 8, BTSNOOP_VERSION);
    put32(hdr + 12, BTSNOOP_DATALINK_H4);
    return write_all(fd, hdr, sizeof(hdr));
}

int btsnoop_write_record(int fd, uint8_t type, const uint8_t *pkt, uint32_t pktLen, int received,
                         uint64_t timestampUs)
{
    uint32_t recLen = btsnoop_record_len(type, pkt, pktLen);
    if (recLen == 0)
        return -1;
    // Never more than the caller holds, whatever its header claims.
    if (recLen > pktLen + 1)
        recLen = pktLen + 1;
    // Bit 0 marks a received packet, bit 1 a command or event, so commands are 2 and events 3
    // whatever `received` says.
    uint32_t flags = 0;
    if (type == 1)
        flags = 2;
    else if (type == 4)
        flags = 3;
    else
        flags = received ? 1 : 0;
    uint8_t hdr[BTSNOOP_RECORD_HDR_LEN + 1];
    put32(hdr, recLen);
    put32(hdr + 4, recLen);
    put32(hdr + 8, flags);
    put32(hdr + 12, 0);
    put32(hdr + 16, (uint32_t)(timestampUs >> 32));
    put32(hdr + 20, (uint32_t)timestampUs);
    hdr[24] = type;
    if (write_all(fd, hdr, sizeof(hdr)) != 0)
        return -1;
    // The indicator already went out as hdr[24], so one byte less remains.
    return write_all(fd, pkt, recLen - 1);
}

void save_snoop(uint8_t type, const uint8_t *pkt, uint32_t len, int received)
{
    if (uart_trace_switch() != 1)
        return;
    if (g_patchState.load(std::memory_order_acquire) != PATCH_DONE)
        return;
    if (type < 1 || type > 4) {
        DLOGE("%s error: Because is unknow type, so return", __func__);
        return;
    }
    if (s_fd < 0) {
        s_fd = open_trace();
        if (s_fd < 0)
            return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t ts = (uint64_t)tv.tv_sec * 1000000ULL + (uint64_t)tv.tv_usec + BTSNOOP_EPOCH_DELTA;
    btsnoop_write_record(s_fd, type, pkt, len, received, ts);
}

void btsnoop_close()
{
    if (s_fd >= 0)
        close(s_fd);
    s_fd = -1;
}
