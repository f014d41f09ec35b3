// Arbitrary bytes into the H5 receiver (with the adapter behind it) and
// straight into the HCI event decoders. First input byte picks the entry;
// the rest is split into chunks by the bytes that follow, so that frames
// also arrive cut at arbitrary places.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app_doubles.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "stack/hci/hci_adapter.h"
#include "stack/hci/hci_event_decoder.h"
#include "stack/common/msg_block.h"
#include "transport/h5.h"
#include "transport/uart.h"

namespace {

QueueId s_queue = QUEUE_ID_NONE;
uint32_t s_now = 1000;

uint32_t fuzz_clock() { return s_now; }

void drop_all(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    while (sched_take_message(s_queue, &cls, &p)) {
        if (cls == CLASS_HCI_EVENT) {
            hciFreeEvent(p);
        } else if (cls == CLASS_L2CAP) {
            msgBlockFree(static_cast<HciAclDataInd *>(p)->block);
            pfree(p);
        } else if (cls == CLASS_VENDOR || cls == CLASS_VENDOR2) {
            pfree(static_cast<HciVendorDataInd *>(p)->data);
            pfree(p);
        } else {
            pfree(p);
        }
    }
}

void table(uint16_t instance) { sched_register_task(&s_queue, nullptr, nullptr, drop_all, instance); }

// Channels the adapter has receivers for; any other one ends the service by
// design and is not what this target looks for.
void deliver(H5RxMsg *msg, uint8_t chan)
{
    switch (chan) {
    case 2: case 3: case 4: case 8: case 9: case 13:
        hciTransportDeliver(msg, chan);
        break;
    default:
        break;
    }
}

int sco_sink(uint8_t *pkt)
{
    pfree(pkt);
    return 1;
}

void link_up() {}

void drain()
{
    uint8_t buf[4096];
    while (uartTxRingTake(buf, sizeof(buf)) > 0) {
    }
    sched_run_until_idle(1000);
    while (uartTxRingTake(buf, sizeof(buf)) > 0) {
    }
}

void feed(const uint8_t *p, size_t n)
{
    uint32_t put = uartRxRingPut(p, (uint32_t)n);
    (void)put;
    raise_bg_int1();
    drain();
}

const uint8_t SYNC_RSP[] = {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x02, 0x7D, 0xC0};
const uint8_t CONFIG_RSP[] = {0xC0, 0x00, 0x2F, 0x00, 0xD0, 0x04, 0x7B, 0xC0};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_testHfpConnected = 1;
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    sched_set_clock(fuzz_clock);
    sched_set_task_table(table);
    init_sched(0);
    uartRegisterInterrupts();
    h5_set_upper(deliver, link_up);
    hciRegisterScoHandler(0, sco_sink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0] % 3;
    data++;
    size--;
    if (mode == 0) {
        // Event decoder alone.
        void *rec = hciDecodeEvent(data, (uint32_t)size);
        hciFreeEvent(rec);
        return 0;
    }
    hciInit(s_queue);
    for (uint16_t h = 1; h <= 3; h++)
        hciConnAdd(h);
    h5LinkInit();
    if (mode == 2) {
        // Active link: data frames reach the adapter.
        feed(SYNC_RSP, sizeof(SYNC_RSP));
        feed(CONFIG_RSP, sizeof(CONFIG_RSP));
    }
    size_t pos = 0;
    while (pos < size) {
        size_t chunk = 1 + (data[pos] % 64);
        pos++;
        if (pos >= size)
            break;
        if (chunk > size - pos)
            chunk = size - pos;
        feed(data + pos, chunk);
        s_now += 50000; // lets the link and retransmit timers fire now and then
        drain();
        pos += chunk;
    }
    h5LinkClose();
    hciReleaseAll();
    drain();
    return 0;
}
