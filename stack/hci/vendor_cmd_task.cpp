// Vendor-command task: CLASS_VENDOR2 requests go to the controller on
// channel 13; CLASS_VENDOR requests are answered back to the connection
// manager unchanged.
#include "stack/hci/vendor_cmd_task.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/hci/hci_adapter.h"

// Moves vendor requests from vendorCmdQueue to one of two receivers, one message per handler call.
// The message class picks the path: send_ch13 checks the buffer and hands it to the adapter,
// answer_cm wraps it in an indication for cmQueue. Either way the data buffer leaves the message,
// so the handler frees only the message itself, while deinit frees both for whatever is still
// queued.
uint16_t vendorCmdQueue = QUEUE_UNSET;

namespace {

constexpr uint32_t WORD_COUNT_OFFSET = 2;

void send_ch13(VendorCmdMsg *m)
{
    // Bytes 2 and 3 are read below, so at least 4 bytes must be there.
    if (!m->data || m->length < WORD_COUNT_OFFSET + 2) {
        DLOGE("%s error: vendor request of %u bytes without its header\n", "vendorCmdTaskHandler",
              (unsigned)m->length);
        if (m->data)
            pfree(m->data);
        return;
    }
    // The count is little-endian and in 16-bit words: bytes 05 00 give 5 words, so 10 bytes, and a
    // buffer of length 8 is dropped.
    uint32_t bytes = 2u * (uint32_t)(m->data[WORD_COUNT_OFFSET] | (m->data[WORD_COUNT_OFFSET + 1] << 8));
    if (bytes > m->length) {
        // The word count is ours to keep honest: never send past the buffer.
        DLOGE("%s error: vendor word count %u beyond %u bytes\n", "vendorCmdTaskHandler", (unsigned)(bytes / 2),
              (unsigned)m->length);
        pfree(m->data);
        return;
    }
    hciSendVendor(m->data, bytes);
}

void answer_cm(VendorCmdMsg *m)
{
    HciVendorDataInd *ind = static_cast<HciVendorDataInd *>(sched_zalloc(sizeof(HciVendorDataInd)));
    ind->type = HCI_VENDOR_TYPE_UP;
    // The pointer moves without a copy; the buffer now belongs to the indication.
    ind->data = m->data;
    ind->length = m->length;
    sched_post_message(cmQueue, CLASS_VENDOR, ind);
}

} // namespace

void vendorCmdTaskInit(void **) {}

void vendorCmdTaskHandler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(vendorCmdQueue, &cls, &payload))
        return;
    VendorCmdMsg *m = static_cast<VendorCmdMsg *>(payload);
    switch (cls) {
    case CLASS_VENDOR2:
        if (m && m->type == 0)
            send_ch13(m);
        break;
    case CLASS_VENDOR:
        if (m && m->type == 0)
            answer_cm(m);
        break;
    default:
        sched_panic(PANIC_MYSTERY);
    }
    if (m)
        pfree(m);
}

void vendorCmdTaskDeinit(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    while (sched_take_message(vendorCmdQueue, &cls, &payload)) {
        VendorCmdMsg *m = static_cast<VendorCmdMsg *>(payload);
        if (!m)
            continue;
        // Only type 0 messages carry data to free.
        if (m->type == 0 && m->data)
            pfree(m->data);
        pfree(m);
    }
}
