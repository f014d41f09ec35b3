// Input: one byte choosing the connection's MTUs, then request PDUs, each
// a 16-bit little-endian length and that many bytes, answered one after
// another by one connection of a server holding its own record, a serial
// record and a record with a 128-bit service class. Each PDU is copied into
// a buffer of exactly its size; every answer is checked against its MTU.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "sdp_app_doubles.h"
#include "stack/sdp/sds_server.h"

namespace {

const uint8_t kSerial[] = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,
                           0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                           0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03};
const uint8_t kLongUuid[] = {0x09, 0x00, 0x01, 0x35, 0x11, 0x1C, 0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
                             0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66,
                             0x09, 0x01, 0x00, 0x25, 0x0A, 'A', 'n', 'd', 'r', 'o', 'i', 'd', 'A', 'u', 't'};

void store(const uint8_t *bytes, uint16_t n)
{
    uint8_t *data = (uint8_t *)sched_alloc(n);
    memcpy(data, bytes, n);
    uint32_t handle;
    sdsStoreRecord(data, n, &handle);
}

} // namespace

// The search-attribute hex dump would flood the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    sdpServerInit();
    store(kSerial, sizeof kSerial);
    store(kLongUuid, sizeof kLongUuid);
    g_sdpTestHfpConnected = data[0] & 1;
    SdsConnection conn;
    BdAddr peer = {0x123456, 0x78, 0x9ABC};
    sdsConnectionInit(&conn, &peer, 0x0041);
    conn.inMtu = (data[0] & 2) ? 672 : 48;
    conn.outMtu = (data[0] & 4) ? 672 : 48;
    uint16_t mtu = conn.inMtu < conn.outMtu ? conn.inMtu : conn.outMtu;
    size_t at = 1;
    while (size - at >= 2) {
        size_t n = data[at] | data[at + 1] << 8;
        at += 2;
        if (n > size - at)
            n = size - at;
        uint8_t *pdu = (uint8_t *)malloc(n ? n : 1);
        memcpy(pdu, data + at, n);
        at += n;
        uint16_t rspLength = 0;
        uint8_t *rsp = sdsAnswerPdu(&conn, pdu, (uint16_t)n, &rspLength);
        free(pdu);
        if (rsp) {
            if (rspLength > mtu || rspLength < 7)
                abort();
            pfree(rsp);
        }
    }
    sdsConnectionClear(&conn);
    sdsFreeServer();
    return 0;
}
