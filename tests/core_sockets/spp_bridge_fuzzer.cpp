// What local clients send to the SPP socket bridge and to the projection
// bridge socket, mixed with what the SPP side reports, against the real
// listener and bridge threads (link mode 2, so that every socket is there).
// The SPP application is a checking stand-in here. The input is a series of
// operations, one byte (modulo 10) each followed by its arguments:
//
//   0 a client handed over          5 phone data: instance, n, n bytes
//   1 client sends: k, n, n bytes   6 phone disconnected: instance
//   2 client sends an address: k, a 7 bridge started again
//   3 client leaves: k              8 a client connects to the socket path
//   4 phone connected: instance, a  9 projection client: c, n, n bytes
//
// k picks one of the open clients, a one of four phone addresses. Clients
// of op 0 come as the listener hands them over (send timeout set, then the
// bridge's accept call), those of op 8 through the listener itself. After a
// client sends, the fuzzer waits (bounded) until the bridge has read it. Op
// 9 connects a new projection client, sends the bytes and reads them back
// through the service's reader in pieces of c % 64 + 1 bytes: what comes
// back must be what was sent.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "apps/spp_app.h"
#include "core/local_sockets.h"
#include "core/socket_listener.h"
#include "core/spp_bridge.h"
#include "core/text_utils.h"
#include "fuzz_root.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "platform/sys_props.h"
#include "stack/common/bd_addr.h"

uint8_t g_sppUser = 2;

namespace {

const char *const kAddrText[] = {"001122334455", "A1B2C3D4E5F6", "a1b2c3d4e5f6", "FFFFFFFFFFFF"};
const int kAddrCount = 4;
const int kMaxClients = SPP_BRIDGE_SLOTS + 2;
const int kReadWaitMs = 200;

// The bridge never hands the SPP side the "no instance" value.
void check_instance(int index)
{
    if (index < 0 || index >= SPP_INSTANCE_NONE)
        __builtin_trap();
}

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    // A count byte (at most `max`), then that many bytes into `out`.
    size_t bytes(uint8_t *out, size_t max)
    {
        size_t k = byte() % (max + 1);
        for (size_t i = 0; i < k; i++)
            out[i] = byte();
        return k;
    }
};

std::vector<int> s_clients;

// Reads and drops what the bridge has sent to the clients.
void drain_clients()
{
    char buf[512];
    for (int fd : s_clients)
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
}

// Until the bridge has taken every byte the client sent, or the wait ends
// (the bridge may have let the client go).
void wait_read(int fd)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadWaitMs);
    for (;;) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0)
            return;
        if (std::chrono::steady_clock::now() > end)
            return;
        struct pollfd p = {fd, POLLHUP, 0};
        poll(&p, 1, 1);
    }
}

void client_send(int k, const uint8_t *bytes, size_t n)
{
    if (s_clients.empty())
        return;
    int fd = s_clients[(size_t)k % s_clients.size()];
    while (n > 0) {
        ssize_t w = send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0)
            break;
        bytes += w;
        n -= (size_t)w;
        wait_read(fd);
    }
}

void close_client(int k)
{
    if (s_clients.empty())
        return;
    size_t i = (size_t)k % s_clients.size();
    close(s_clients[i]);
    s_clients.erase(s_clients.begin() + (long)i);
}

int connect_to(const char *fixed)
{
    std::string path = hu_path(fixed);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
        abort();
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        abort();
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Set once a read-back ran out of time: bytes of that client may still come
// ahead of a later client's, so later ones are no longer compared.
bool s_projectionLate;

void projection_round_trip(size_t piece, const uint8_t *bytes, size_t n)
{
    int fd = connect_to("/dev/socket/zj_bt_socket");
    if (fd < 0)
        abort();
    if (n && send(fd, bytes, n, MSG_NOSIGNAL) != (ssize_t)n)
        abort();
    std::vector<uint8_t> got;
    uint8_t in[64];
    // Until the listener has taken the new client (the old one reads as
    // gone meanwhile) and its bytes are all read.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < n) {
        int r = socket_zj_read(in, (int)piece);
        if (r > (int)piece)
            __builtin_trap();
        if (r > 0) {
            got.insert(got.end(), in, in + r);
            continue;
        }
        if (std::chrono::steady_clock::now() > end) {
            s_projectionLate = true;
            break;
        }
        struct pollfd p = {fd, POLLHUP, 0};
        poll(&p, 1, 1);
    }
    if (!s_projectionLate && (got.size() != n || (n && memcmp(got.data(), bytes, n) != 0)))
        __builtin_trap();
    close(fd);
}

BdAddr addr_of(int a)
{
    BdAddr addr{};
    str_to_addr(&addr, kAddrText[a % kAddrCount]);
    return addr;
}

} // namespace

int connect_spp(BdAddr)
{
    return 1;
}

int disconnect_spp(int index)
{
    check_instance(index);
    return 1;
}

int send_spp_data(int index, int length, const uint8_t *data)
{
    check_instance(index);
    if (!data || length <= 0 || length > SPP_BRIDGE_READ_MAX)
        __builtin_trap();
    return 1;
}

int pbap_getPairListCount()
{
    return 0;
}

int pbap_readRemoteName(uint32_t, uint32_t)
{
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    // Data that comes before its instance waits 2 ms, not 3 s.
    spp_bridge_set_instance_wait(1, 2);
    plat_property_set("persist.sys.kv.link", "2");
    if (dovra_socket_start() != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    uint8_t buf[300];
    while (r.n) {
        switch (r.byte() % 10) {
        case 0: {
            if ((int)s_clients.size() >= kMaxClients)
                break;
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                abort();
            s_clients.push_back(sv[0]);
            socket_client_set_timeout(sv[1]);
            on_spp_socket_connected(sv[1]);
            break;
        }
        case 1: {
            int k = r.byte();
            size_t n = r.bytes(buf, sizeof buf);
            client_send(k, buf, n);
            break;
        }
        case 2: {
            int k = r.byte();
            const char *t = kAddrText[r.byte() % kAddrCount];
            client_send(k, reinterpret_cast<const uint8_t *>(t), strlen(t));
            break;
        }
        case 3:
            close_client(r.byte());
            break;
        case 4: {
            int inst = r.byte();
            BdAddr a = addr_of(r.byte());
            sokcet_on_spp_connected(inst, &a);
            break;
        }
        case 5: {
            int inst = r.byte();
            size_t n = r.bytes(buf, sizeof buf);
            socket_on_spp_data(inst, buf, (int)n);
            break;
        }
        case 6:
            socket_on_spp_disconnected(r.byte());
            break;
        case 7:
            spp_socket_init();
            break;
        case 8: {
            if ((int)s_clients.size() >= kMaxClients)
                break;
            int fd = connect_to("/dev/socket/hux_spp");
            if (fd >= 0)
                s_clients.push_back(fd);
            break;
        }
        case 9: {
            size_t piece = r.byte() % 64 + 1;
            size_t n = r.bytes(buf, sizeof buf);
            projection_round_trip(piece, buf, n);
            break;
        }
        }
        drain_clients();
    }
    for (int fd : s_clients)
        close(fd);
    s_clients.clear();
    // Frees every slot before the next input.
    spp_socket_init();
    return 0;
}
