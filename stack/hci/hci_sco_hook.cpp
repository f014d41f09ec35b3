// The one SCO callback through which the hands-free audio path receives
// every SCO packet; the adapter has checked the packet's length byte
// against the bytes received before it gets here.
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "stack/hci/hci_adapter.h"

namespace {

HciScoHandler s_scoHandler = nullptr;

} // namespace

int hciRegisterScoHandler(uint16_t, HciScoHandler cb)
{
    s_scoHandler = cb;
    return 1;
}

void hciUnregisterScoHandler(uint16_t)
{
    s_scoHandler = nullptr;
}

int hciDeliverSco(const uint8_t *pkt)
{
    HciScoHandler cb = s_scoHandler;
    if (!cb)
        return 0;
    uint32_t n = (uint32_t)pkt[2] + HCI_SCO_HDR_LEN;
    uint8_t *copy = static_cast<uint8_t *>(sched_alloc(n));
    memcpy(copy, pkt, n);
    cb(copy);
    return 1;
}

void hciScoResetHook() {}
