// The controller's answers to the bring-up: the service's scheduler, H5
// link, HCI adapter and bring-up in this process, the link made active by
// SYNC/CONFIG responses so that the bring-up starts as in the service, and
// then the input as a series of records, each one event from the
// controller:
//
//   ctl, n, n bytes
//
// ctl bits 0-1 advance the clock before the event (0, 60 ms: the settling
// pauses, 2.1 s: the resend timer, 10 s); bit 2 hands the bytes straight to
// onHciEvt with length n instead of through the adapter; bits 4-6 of the
// first record's ctl pick the operating rate. A record cut short by the end
// of the input carries what is left.
//
// The firmware folder holds, for both variants, a patch for every chip id a
// ROM version can name, so that no answer ends the service for want of one.
// Chip id 1 (ROM 0) gives a download of 9 fragments, chip id 2 (ROM 1) one
// whose length is a multiple of 252 (empty last fragment) and chip id 3
// (ROM 2) one of 131 fragments (numbering past 127); the seed corpus
// (tools/fuzz_seeds.py) walks these.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "fuzz_root.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"
#include "transport/h5.h"
#include "transport/uart.h"

namespace {

typedef std::vector<uint8_t> Bytes;

uint32_t s_now = 1000000;
uint32_t fuzz_clock() { return s_now; }

void put16(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Selected patch length of a chip id for a block of `blockLen` bytes.
uint32_t patch_len(uint32_t chipId, uint32_t blockLen)
{
    switch (chipId) {
    case 1:
        return 9 * PATCH_FRAGMENT_LEN - 100 - blockLen;
    case 2:
        return 4 * PATCH_FRAGMENT_LEN - blockLen;
    case 3:
        return 130 * PATCH_FRAGMENT_LEN + 10 - blockLen;
    default:
        return (chipId * 53) % 700;
    }
}

// Patches for chip ids 1-256, all cut from one shared data area.
Bytes make_image(uint32_t blockLen)
{
    const uint32_t count = 256;
    Bytes b(reinterpret_cast<const uint8_t *>("Realtech"), reinterpret_cast<const uint8_t *>("Realtech") + 8);
    put16(b, 0x1234);
    put16(b, 0);
    put16(b, count);
    uint32_t maxLen = 0;
    for (uint32_t id = 1; id <= count; id++) {
        put16(b, id);
        maxLen = std::max(maxLen, patch_len(id, blockLen));
    }
    for (uint32_t id = 1; id <= count; id++)
        put16(b, patch_len(id, blockLen));
    uint32_t data = static_cast<uint32_t>(b.size() + 4 * count);
    for (uint32_t id = 1; id <= count; id++) {
        uint32_t off = data + (id % 7);
        put16(b, off);
        put16(b, off >> 16);
    }
    for (uint32_t i = 0; i < maxLen + 7; i++)
        b.push_back(static_cast<uint8_t>(i * 7 + 3 + (i >> 8)));
    return b;
}

void write_file(const char *fixed, const Bytes &b)
{
    std::ofstream(hu_path(fixed), std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                          static_cast<std::streamsize>(b.size()));
}

void drain()
{
    uint8_t buf[4096];
    for (int i = 0; i < 4; i++) {
        sched_run_until_idle(200);
        while (uartTxRingTake(buf, sizeof(buf)) > 0) {
        }
    }
}

void feed(const uint8_t *p, size_t n)
{
    uartRxRingPut(p, static_cast<uint32_t>(n));
    raise_bg_int1();
    drain();
}

const uint8_t SYNC_RSP[] = {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x02, 0x7D, 0xC0};
const uint8_t CONFIG_RSP[] = {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x04, 0x7B, 0xC0};

const uint32_t kRates[] = {500000, 921600, 1500000, 3000000, 115200, 460800, 230400, 57600};
const uint32_t kAdvanceUs[] = {0, 60000, 2100000, 10000000};

// Command Status 0x0B with no hands-free link ends the service by design.
bool ends_service(const uint8_t *p, size_t n)
{
    return n >= 3 && p[0] == 0x0F && p[2] == 0x0B;
}

void check_state()
{
    if (g_patchState == PATCH_DONE && (g_bringUpActive || g_patchBuf))
        __builtin_trap();
    if (g_bringUpActive && cur_index >= 0 && (!g_patchBuf || cur_index > g_maxIndex))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    hu_mkdirs(hu_path(FW_DIR));
    write_file(FW_PATCH_A, make_image(CONFIG_LEN_A));
    write_file(FW_PATCH_B, make_image(CONFIG_LEN_B));
    write_file(FW_CONFIG_A, Bytes(CONFIG_LEN_A, 0xEE));
    write_file(FW_CONFIG_B, Bytes(CONFIG_LEN_B, 0xEE));
    sched_set_clock(fuzz_clock);
    sched_set_task_table(dovra_register_tasks);
    if (!init_sched(0))
        abort();
    uartRegisterInterrupts();
    h5_set_upper(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bringup_reset();
    g_ulbaudRate = size ? kRates[(data[0] >> 4) & 7] : BAUD_OPERATING_DEFAULT;
    h5LinkInit();
    feed(SYNC_RSP, sizeof(SYNC_RSP));
    feed(CONFIG_RSP, sizeof(CONFIG_RSP));
    if (g_patchState != PATCH_RUNNING)
        __builtin_trap();

    size_t pos = 0;
    Bytes evt;
    while (pos < size) {
        uint8_t ctl = data[pos++];
        size_t n = pos < size ? data[pos++] : 0;
        if (n > size - pos)
            n = size - pos;
        evt.assign(data + pos, data + pos + n);
        pos += n;

        s_now += kAdvanceUs[ctl & 3];
        drain();
        if (ctl & 4) {
            onHciEvt(evt.data(), evt.size());
        } else if (!ends_service(evt.data(), evt.size())) {
            H5RxMsg msg = {evt.data(), static_cast<uint32_t>(evt.size())};
            hciTransportDeliver(&msg, H5_CH_EVT);
        }
        drain();
        check_state();
    }
    h5LinkClose();
    bringup_reset();
    drain();
    return 0;
}
