// HCI transport adapter, transmit side and receive demultiplexing. Lengths
// that come from the controller are checked against the bytes that
// actually arrived before anything is copied.
#include "stack/hci/hci_adapter.h"

#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/le_bytes.h"
#include "stack/hci/hci_cmd_encoder.h"
#include "stack/hci/hci_event_decoder.h"
#include "transport/bringup.h"
#include "transport/btsnoop.h"

// Moves HCI packets between the stack and the H5 channels. Outgoing buffers are wrapped in an
// H5Packet and handed over without copying; commands and ACL are traced first. Incoming messages
// enter at hciTransportDeliver, which picks a path by channel and releases the message afterwards,
// so whatever must last longer has to be copied on the way.
uint16_t hciEventQueue = QUEUE_UNSET;

namespace {

constexpr uint32_t VENDOR8_HDR = 4;   // two words, the word count at bytes 2-3
constexpr uint32_t VENDOR13_HDR = 2;  // the word count at bytes 0-1

// Copies `bytes` of the received data for the connection manager.
void post_vendor(MsgClass cls, const uint8_t *data, uint32_t bytes)
{
    if (cmQueue == QUEUE_UNSET) {
        DLOGE("%s error: vendor data without a connection manager, dropped\n", "hciTransportDeliver");
        return;
    }
    // The receiver gets two allocations, the indication and its data. The bytes are copied because
    // hciTransportDeliver releases the H5 message as soon as this returns.
    HciVendorDataInd *ind = static_cast<HciVendorDataInd *>(sched_zalloc(sizeof(HciVendorDataInd)));
    ind->type = HCI_VENDOR_TYPE_UP;
    ind->data = static_cast<uint8_t *>(sched_alloc(bytes));
    memcpy(ind->data, data, bytes);
    ind->length = (uint16_t)bytes;
    sched_post_message(cmQueue, cls, ind);
}

void deliver_vendor8(const uint8_t *p, uint32_t len)
{
    if (len < VENDOR8_HDR) {
        DLOGE("%s error: channel 8 packet of %u bytes, dropped\n", "hciTransportDeliver", (unsigned)len);
        return;
    }
    // The count covers the header too, since the copy starts at p: a count of 6 means 12 bytes, so
    // a 14-byte packet is passed on without its last 2 and a 10-byte one is dropped.
    uint32_t bytes = 2u * get16(p + 2);
    if (bytes == 0)
        return;
    if (bytes > len) {
        DLOGE("%s error: channel 8 word count %u beyond %u bytes, dropped\n", "hciTransportDeliver",
              (unsigned)(bytes / 2), (unsigned)len);
        return;
    }
    post_vendor(CLASS_VENDOR, p, bytes);
}

void deliver_vendor13(const uint8_t *p, uint32_t len)
{
    if (len < VENDOR13_HDR) {
        DLOGE("%s error: channel 13 packet of %u bytes, dropped\n", "hciTransportDeliver", (unsigned)len);
        return;
    }
    // The count word is itself included: a count of 3 passes on 6 bytes, 2 of count and 4 after
    // it.
    uint32_t bytes = 2u * get16(p);
    if (bytes == 0)
        return;
    if (bytes > len) {
        DLOGE("%s error: channel 13 word count %u beyond %u bytes, dropped\n", "hciTransportDeliver",
              (unsigned)(bytes / 2), (unsigned)len);
        return;
    }
    post_vendor(CLASS_VENDOR2, p, bytes);
}

void deliver_event(const uint8_t *p, uint32_t len)
{
    // The length test comes first so that p[1] is read only if it arrived. With p[1] at 4 the
    // event needs 6 bytes, and 5 are dropped.
    if (len < HCI_EVT_HDR_LEN || (uint32_t)p[1] + HCI_EVT_HDR_LEN > len) {
        DLOGE("%s error: event of %u bytes shorter than its header says, dropped\n", "hciTransportDeliver",
              (unsigned)len);
        return;
    }
    // Bytes beyond the length the header states are cut off here, for the trace as well as for the
    // decoders.
    uint32_t evLen = (uint32_t)p[1] + HCI_EVT_HDR_LEN;
    save_snoop(HCI_PKT_EVENT, p, evLen, 1);
    onHciEvt(p, evLen);
    HandleHciEvent(p, evLen);
}

void deliver_sco(const uint8_t *p, uint32_t len)
{
    if (len < HCI_SCO_HDR_LEN || (uint32_t)p[2] + HCI_SCO_HDR_LEN > len) {
        DLOGE("%s error: SCO packet of %u bytes shorter than its header says, dropped\n", "hciTransportDeliver",
              (unsigned)len);
        return;
    }
    // No length is passed on, so the check above is what guarantees that the bytes promised by
    // p[2] are there.
    hciDeliverSco(p);
}

} // namespace

// ---- transmit -------------------------------------------------------------

int hciTransportSend(uint8_t chan, uint8_t rel, uint8_t *data, uint32_t len)
{
    // Only this wrapper is allocated; the data buffer itself changes hands, so the caller must not
    // touch it after the call.
    H5Packet *msg = static_cast<H5Packet *>(sched_alloc(sizeof(H5Packet)));
    msg->data = data;
    msg->length = len;
    msg->offset = 0;
    h5QueueMessage(msg, chan, rel);
    return 1;
}

int hciSendCommand(uint8_t *pkt, uint32_t len)
{
    // Traced before sending, because afterwards the buffer belongs to the transport, which may
    // free it.
    save_snoop(HCI_PKT_COMMAND, pkt, len, 0);
    return hciTransportSend(H5_CH_CMD, 1, pkt, len);
}

int hciSendAcl(uint8_t *pkt, uint32_t len)
{
    save_snoop(HCI_PKT_ACL, pkt, len, 0);
    return hciTransportSend(H5_CH_ACL, 1, pkt, len);
}

int hciSendScoPacket(uint8_t *pkt)
{
    H5Packet *msg = static_cast<H5Packet *>(sched_alloc(sizeof(H5Packet)));
    msg->data = pkt;
    // A header stating 60 sample bytes gives a packet of 63.
    msg->length = (uint32_t)pkt[2] + HCI_SCO_HDR_LEN;
    msg->offset = 0;
    if (!h5_sendmsg(msg, H5_CH_SCO, 0)) {
        // Audio is real-time: a packet the link cannot take now is stale later.
        pfree(pkt);
        pfree(msg);
    }
    // Also returned for a dropped packet, so the caller has nothing to free or repeat.
    return 1;
}

int hciSendSco(uint8_t *pkt) { return hciSendScoPacket(pkt); }

int hciSendVendor(uint8_t *data, uint32_t len) { return hciTransportSend(H5_CH_VENDOR13, 1, data, len); }

int hciEncodeAndSend(void *prim)
{
    // Room for the largest command: 3 header bytes and the 255 parameter bytes a one-byte length
    // can state.
    uint8_t *buf = static_cast<uint8_t *>(sched_alloc(HCI_CMD_BUF_LEN));
    hciSetParamLength(prim);
    if (!hciEncodeCommand(prim, buf)) {
        pfree(buf);
        return HCI_RESULT_REFUSED;
    }
    // Only the encoded part is sent, measured from the length byte in the packet and not from the
    // buffer size.
    hciSendCommand(buf, (uint32_t)buf[2] + HCI_CMD_HDR_LEN);
    return HCI_RESULT_OK;
}

int hciSendAclData(uint16_t handleWord, uint16_t len, MsgBlock *chain)
{
    uint8_t *buf = static_cast<uint8_t *>(sched_alloc((size_t)len + HCI_ACL_HDR_LEN));
    // Both fields go out low byte first: handle word 0x2001 becomes 01 20, and length 300 (0x012C)
    // becomes 2C 01.
    buf[0] = (uint8_t)handleWord;
    buf[1] = (uint8_t)(handleWord >> 8);
    buf[2] = (uint8_t)len;
    buf[3] = (uint8_t)(len >> 8);
    // With a length of 0 the chain is not read at all and a bare header is sent.
    uint16_t n = len ? msgBlockChainPeek(chain, 0, buf + HCI_ACL_HDR_LEN, len) : 0;
    // A chain that is too short sends nothing, as the header would promise bytes that were not
    // filled in.
    if (n < len) {
        pfree(buf);
        return HCI_RESULT_REFUSED;
    }
    hciSendAcl(buf, (uint32_t)len + HCI_ACL_HDR_LEN);
    return HCI_RESULT_OK;
}

// ---- receive --------------------------------------------------------------

void hciTransportDeliver(H5RxMsg *msg, uint8_t chan)
{
    const uint8_t *p = msg->data;
    uint32_t len = msg->length;
    // An empty message carries nothing to demultiplex but must still be given back to H5.
    if (len == 0) {
        h5_rx_release(msg);
        return;
    }
    switch (chan) {
    case H5_CH_ACL:
        save_snoop(HCI_PKT_ACL, p, len, 1);
        hciAclReassemble(p, len);
        break;
    case H5_CH_SCO:
        deliver_sco(p, len);
        break;
    case H5_CH_EVT:
        deliver_event(p, len);
        break;
    case H5_CH_VENDOR8:
        deliver_vendor8(p, len);
        break;
    case H5_CH_VENDOR9:
        // No task of the system takes channel-9 data.
        DLOGE("%s error: channel 9 packet of %u bytes has no receiver, dropped\n", __func__, (unsigned)len);
        break;
    case H5_CH_VENDOR13:
        deliver_vendor13(p, len);
        break;
    default:
        sched_panic(PANIC_UNEXPECTED_VALUE);
    }
    // The cases that break out of the switch, drops included, meet here, so the functions they
    // call must not release the message themselves.
    h5_rx_release(msg);
}
