/*
 * Runs the transport stack on the test's own thread: bytes go in and out through the UART rings,
 * time is a variable, and the scheduler runs until idle after each step. SetUp installs the hooks,
 * clock and task table before it creates the scheduler and starts the link. After that, feed
 * pushes controller bytes in and sent drains and checks what the link answered. Messages for the
 * two collector tasks land in a shared list that owns their payloads until a test takes them or
 * TearDown frees them. The file-level state outlives each test, so SetUp resets it.
 */
#include "link_fixture.h"

#include <cstring>
#include <mutex>

#include "platform/android_log.h"
#include "stack/hci/hci_adapter.h"
#include "stack/hci/hci_event_decoder.h"
#include "stack/hci/vendor_cmd_task.h"
#include "core/task_table.h"
#include "transport/h5.h"
#include "transport/uart.h"

namespace linktest {

QueueId g_evtQueue = QUEUE_ID_NONE;
std::vector<Delivered> g_delivered;
int g_linkUps = 0;

namespace {

uint32_t s_now = 1000;
// Guards s_log alone, because the log hook can be called from the UART threads while a test
// searches the text.
std::mutex s_logMu;
std::vector<std::string> s_log;
std::vector<Collected> s_collected;

uint32_t test_clock() { return s_now; }

void log_hook(int, const char *, const char *text)
{
    std::lock_guard<std::mutex> l(s_logMu);
    s_log.emplace_back(text);
}

// Takes at most one message per call and keeps the payload pointer without copying, so the list
// now has to free it.
void collect(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (sched_take_message(t, &cls, &p))
        s_collected.push_back({t, cls, p});
}

void table(uint16_t instance)
{
    sched_register_task(&g_evtQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&cmQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&vendorCmdQueue, vendorCmdTaskDeinit, vendorCmdTaskInit, vendorCmdTaskHandler, instance);
}

void capture_deliver(H5RxMsg *msg, uint8_t chan)
{
    // Copies the payload, so the record stays valid whatever happens to msg after the call; msg
    // itself is not freed here.
    g_delivered.push_back({chan, Bytes(msg->data, msg->data + msg->length)});
}

void capture_link_up() { g_linkUps++; }

} // namespace

uint16_t ref_crc(const uint8_t *p, size_t n)
{
    // Bit-serial, reflected CCITT; the result is bit-reversed for sending.
    uint16_t crc = 0xFFFF;
    // Bits are taken lowest first, which is why the register shifts right and uses 0x8408, the
    // mirrored form of 0x1021.
    for (size_t i = 0; i < n; i++) {
        for (int b = 0; b < 8; b++) {
            int bit = ((p[i] >> b) & 1) ^ (crc & 1);
            crc >>= 1;
            if (bit)
                crc ^= 0x8408;
        }
    }
    // Mirrors the 16 bits: bit 0 moves to bit 15, so 0x0001 becomes 0x8000.
    uint16_t r = 0;
    for (int i = 0; i < 16; i++)
        if (crc & (1u << i))
            r |= (uint16_t)(1u << (15 - i));
    return r;
}

Bytes h5_body(uint8_t type, uint8_t rel, uint8_t seq, uint8_t ack, const Bytes &payload, bool crc)
{
    Bytes b(4);
    size_t len = payload.size();
    // An unreliable frame carries sequence 0 whatever the caller passes. A SYNC with payload 01 7E
    // and CRC gives 0x40, 0x2F, 0x00, and the checksum 0xFF - 0x6F = 0x90.
    b[0] = (uint8_t)((rel ? (seq & 7) : 0) | ((ack & 7) << 3) | (crc ? 0x40 : 0) | (rel ? 0x80 : 0));
    // The length has 12 bits, low four here and high eight in the next byte: 300 (0x12C) gives
    // nibble 0xC and byte 0x12. Payloads must therefore stay within 4095 bytes.
    b[1] = (uint8_t)((type & 0x0F) | ((len & 0x0F) << 4));
    b[2] = (uint8_t)(len >> 4);
    b[3] = (uint8_t)(0xFF - ((b[0] + b[1] + b[2]) & 0xFF));
    append(b, payload);
    if (crc) {
        // The CRC covers header and payload before escaping and goes out high byte first.
        uint16_t c = ref_crc(b.data(), b.size());
        b.push_back((uint8_t)(c >> 8));
        b.push_back((uint8_t)c);
    }
    return b;
}

Bytes slip(const Bytes &body)
{
    Bytes out{0xC0};
    for (uint8_t x : body) {
        // Both special bytes need escaping: 0xC0 so that it appears as a delimiter only, 0xDB so
        // that a literal DB DC pair is not read back as 0xC0.
        if (x == 0xC0) {
            out.push_back(0xDB);
            out.push_back(0xDC);
        } else if (x == 0xDB) {
            out.push_back(0xDB);
            out.push_back(0xDD);
        } else {
            out.push_back(x);
        }
    }
    out.push_back(0xC0);
    return out;
}

Bytes h5_frame(uint8_t type, uint8_t rel, uint8_t seq, uint8_t ack, const Bytes &payload, bool crc)
{
    return slip(h5_body(type, rel, seq, ack, payload, crc));
}

// Expects each frame to have its own opening and closing 0xC0, so neighbours meet as C0 C0; a
// delimiter shared by two frames is reported as a byte outside a frame.
std::vector<Frame> h5_parse(const Bytes &stream)
{
    std::vector<Frame> out;
    size_t i = 0;
    while (i < stream.size()) {
        if (stream[i] != 0xC0) {
            ADD_FAILURE() << "byte outside a frame at " << i;
            return out;
        }
        i++;
        Bytes body;
        while (i < stream.size() && stream[i] != 0xC0) {
            uint8_t x = stream[i++];
            if (x == 0xDB) {
                uint8_t e = stream[i++];
                if (e == 0xDC)
                    body.push_back(0xC0);
                else if (e == 0xDD)
                    body.push_back(0xDB);
                else
                    ADD_FAILURE() << "sender used escape 0xDB 0x" << std::hex << (int)e;
            } else {
                EXPECT_NE(x, 0xC0);
                body.push_back(x);
            }
        }
        if (i >= stream.size()) {
            ADD_FAILURE() << "frame without end";
            return out;
        }
        i++; // closing delimiter
        if (body.size() < 4) {
            ADD_FAILURE() << "short frame";
            continue;
        }
        EXPECT_EQ((body[0] + body[1] + body[2] + body[3]) & 0xFF, 0xFF) << "header checksum";
        Frame f;
        f.seq = body[0] & 7;
        f.ack = (body[0] >> 3) & 7;
        f.crc = (body[0] >> 6) & 1;
        f.rel = (body[0] >> 7) & 1;
        f.type = body[1] & 0x0F;
        size_t len = (body[1] >> 4) | (body[2] << 4);
        EXPECT_TRUE(f.crc) << "this side always sends the CRC";
        EXPECT_EQ(body.size(), 4 + len + (f.crc ? 2 : 0)) << "frame length";
        // The expectation above does not leave the loop, so a frame of the wrong length is dropped
        // here before the CRC and payload are read at offsets derived from len.
        if (body.size() != 4 + len + (f.crc ? 2 : 0))
            continue;
        if (f.crc) {
            uint16_t c = ref_crc(body.data(), 4 + len);
            EXPECT_EQ(body[4 + len], c >> 8);
            EXPECT_EQ(body[5 + len], c & 0xFF);
        }
        f.payload.assign(body.begin() + 4, body.begin() + 4 + len);
        out.push_back(f);
    }
    return out;
}

void LinkTest::SetUp()
{
    root_ = std::make_unique<TestRoot>();
    {
        std::lock_guard<std::mutex> l(s_logMu);
        s_log.clear();
    }
    plat_log_set_hook(log_hook);
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    g_delivered.clear();
    g_linkUps = 0;
    s_collected.clear();
    s_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    inst_ = init_sched(0);
    ASSERT_NE(inst_, nullptr);
    uartRegisterInterrupts();
    // useAdapter_ is read here, so a derived fixture must set it before this SetUp runs. With the
    // adapter, no deliver hook is installed and g_delivered stays empty.
    if (useAdapter_) {
        h5_set_upper(nullptr, capture_link_up);
        hciInit(g_evtQueue);
    } else {
        h5_set_upper(capture_deliver, capture_link_up);
    }
    // The upper layer is set before the link starts, and the run below lets the start-up work
    // finish before the test body begins.
    h5LinkInit();
    ctrlSeq_ = 0;
    ctrlAck_ = 0;
    run();
}

void LinkTest::TearDown()
{
    h5LinkClose();
    hciReleaseAll();
    // Frees what the test left in the list while the scheduler instance still exists.
    for (Collected &c : s_collected)
        free_collected(c);
    s_collected.clear();
    sched_deinit_tasks(inst_);
    sched_free(inst_);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    h5_set_upper(nullptr, nullptr);
    uart_set_trace_switch(0);
    plat_log_set_hook(nullptr);
    plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
    root_.reset();
}

// The message class decides what the payload owns: an ACL indication has a separate block, a
// vendor indication may have a data buffer, and both inner parts go before the outer struct.
void LinkTest::free_collected(Collected &c)
{
    if (!c.payload)
        return;
    if (c.cls == CLASS_HCI_EVENT) {
        hciFreeEvent(c.payload);
    } else if (c.cls == CLASS_L2CAP) {
        HciAclDataInd *ind = static_cast<HciAclDataInd *>(c.payload);
        msgBlockFree(ind->block);
        pfree(ind);
    } else if (c.cls == CLASS_VENDOR || c.cls == CLASS_VENDOR2) {
        HciVendorDataInd *ind = static_cast<HciVendorDataInd *>(c.payload);
        if (ind->data)
            pfree(ind->data);
        pfree(ind);
    } else {
        pfree(c.payload);
    }
    // Makes a second call on the same entry harmless; a copy of the entry would still hold the old
    // pointer.
    c.payload = nullptr;
}

void LinkTest::run() { sched_run_until_idle(10000); }

// Time moves in one jump, so tasks see the end time and none of the moments between.
void LinkTest::advance_us(uint32_t us)
{
    s_now += us;
    run();
}

// Stands in for the receive thread. If the ring cannot take all the bytes, the assertion leaves
// this helper before the stack is woken, but the calling test goes on.
void LinkTest::feed(const Bytes &bytes)
{
    ASSERT_EQ(uartRxRingPut(bytes.data(), (uint32_t)bytes.size()), bytes.size());
    raise_bg_int1();
    run();
}

std::vector<Frame> LinkTest::sent()
{
    // Gathers everything before parsing, since a frame may straddle two 4096-byte takes. Draining
    // also means each call returns just what was queued since the last one.
    Bytes all;
    uint8_t buf[4096];
    uint32_t n;
    while ((n = uartTxRingTake(buf, sizeof(buf))) > 0)
        all.insert(all.end(), buf, buf + n);
    return h5_parse(all);
}

// Answers the link's SYNC, then its CONFIG; the order matters because the first answer is what
// brings the link to the CONFIG step.
void LinkTest::make_active()
{
    feed(h5_frame(15, 0, 0, 0, {0x02, 0x7D}));
    feed(h5_frame(15, 0, 0, 0, {0x04, 0x7B}));
    H5Status st;
    h5_status(&st);
    ASSERT_EQ(st.state, H5_ACTIVE);
    sent();
}

void LinkTest::feed_reliable(uint8_t type, const Bytes &payload)
{
    feed(h5_frame(type, 1, ctrlSeq_, ctrlAck_, payload));
    // Sequence numbers are three bits wide, so 7 is followed by 0. ctrlAck_ is not moved here: a
    // test that acknowledges the link's frames has to advance it.
    ctrlSeq_ = (uint8_t)((ctrlSeq_ + 1) & 7);
}

// The swap hands the payloads to the caller, who must pass each entry to free_collected, as
// TearDown no longer sees them.
std::vector<Collected> LinkTest::take_collected()
{
    std::vector<Collected> out;
    out.swap(s_collected);
    return out;
}

bool LinkTest::log_has(const std::string &needle) const
{
    std::lock_guard<std::mutex> l(s_logMu);
    for (const std::string &s : s_log)
        if (s.find(needle) != std::string::npos)
            return true;
    return false;
}

} // namespace linktest
