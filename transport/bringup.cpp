// The bring-up sequence: one command at a time, walked by cur_index and
// driven by Command Complete events, a resend timer per command and two
// short settling timers (after the baud change, after the last fragment).
#include "transport/bringup.h"

#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "drivers/scheduler/sched.h"
#include "platform/hu_root.h"
#include "stack/hci/hci_adapter.h"
#include "transport/uart.h"

#include <cstdlib>
#include <cstring>
#include <string>

// The position in the sequence: negative values are the named steps, 0 and up are download
// fragments. send_next_cmd sends whatever it points at; the answer handlers and the settling
// timers move it on and call send_next_cmd again. A resend is therefore just another call with the
// index unchanged. The normal order is -1, -2, -3, fragments 0 to g_maxIndex, then -4 and -5.
int cur_index = STEP_READ_VERSION;
std::atomic<int> g_patchState{PATCH_NOT_STARTED};
std::atomic<uint8_t> g_bringUpActive{0};
std::atomic<int> g_chipVersion{CHIP_VERSION_A};

uint8_t *g_patchImage = nullptr;
uint32_t g_patchImageLen = 0;
uint8_t *g_configBlock = nullptr;
uint32_t g_configBlockLen = 0;
// Built by prepare_patch and freed once the name is written. It is a copy, separate from the image
// and block buffers, which stay loaded for a later start.
uint8_t *g_patchBuf = nullptr;
uint32_t g_patchLen = 0;
int g_maxIndex = 0;
// set_bt_config replaces this when g_ulbaudRate has an entry in the baud table; 0x5008 is the
// entry for 500000.
uint16_t g_vendorBaudCode = 0x5008;
uint32_t g_cmdTimerId = 0;
uint8_t g_deviceAddrSource[8] = {0};
int sco_packet_len = SCO_PACKET_LEN_A;

namespace {

const uint32_t kCmdTimeoutUs = 2000000;     // resend an unanswered command
const uint32_t kSettleUs = 50000;           // after the baud change, after the last fragment
const uint8_t kEvtCommandComplete = 0x0E;
const size_t kCcHeader = 2 + 3;             // code, length; credits, opcode
// Read Local Version return parameters: status, HCI version, HCI revision
// (2), LMP version, manufacturer (2), LMP subversion (2).
const size_t kVersionRetLen = 9;
// Both offsets count from the status byte: 0 status, 1 HCI version, 2-3 revision, 4 LMP version,
// 5-6 manufacturer, 7-8 subversion.
const int kLmpVersionOffset = 4;
const int kSubversionOffset = 7;
const int kLmpVersionB = 10;

uint32_t s_settleTimerId = 0;
// Number byte of the fragment at cur_index; differs from the index once
// the controller's numbering has wrapped past 127.
int s_fragNumber = 0;
// Which variant the loaded files belong to; on_read_version compares it with g_chipVersion to
// decide whether to reload.
bool s_imagesB = false;

// An id of 0 means no timer is pending. The timer callbacks clear their own id first, so a timer
// that has already fired is not cancelled here later.
void cancel_timer(uint32_t *id)
{
    if (*id) {
        uint16_t arg;
        void *ptr;
        sched_cancel_timer(*id, &arg, &ptr);
        *id = 0;
    }
}

void free_images()
{
    if (g_patchImage)
        pfree(g_patchImage);
    if (g_configBlock)
        pfree(g_configBlock);
    g_patchImage = nullptr;
    g_configBlock = nullptr;
    g_patchImageLen = 0;
    g_configBlockLen = 0;
}

// Loads one variant's image and block; anything unusable ends the service.
void select_images(bool variantB)
{
    free_images();
    std::string fw = hu_path(variantB ? FW_PATCH_B : FW_PATCH_A);
    std::string cfg = hu_path(variantB ? FW_CONFIG_B : FW_CONFIG_A);
    g_patchImage = load_file(fw.c_str(), &g_patchImageLen);
    g_configBlock = load_file(cfg.c_str(), &g_configBlockLen);
    // The length must match exactly, because set_bt_config finds the address and baud bytes by the
    // block's length.
    uint32_t want = variantB ? CONFIG_LEN_B : CONFIG_LEN_A;
    if (!g_patchImage || !g_configBlock || g_configBlockLen != want) {
        DLOGE("%s error: firmware %s / %s unusable (block %u bytes, %u expected)", __func__, fw.c_str(),
              cfg.c_str(), g_configBlockLen, want);
        DLOGE("%s ExitProcess", __func__);
        exit(0);
    }
    s_imagesB = variantB;
}

// Builds opcode (low byte first), parameter length and parameters, then restarts the resend timer,
// so at most one command is awaiting an answer. Changing the baud rate with code 0x5008 goes out
// as 17 FC 04 08 50 00 00.
void send_cmd(uint16_t opcode, const uint8_t *params, uint8_t plen)
{
    cancel_timer(&g_cmdTimerId);
    uint16_t len = static_cast<uint16_t>(3 + plen);
    uint8_t *pkt = static_cast<uint8_t *>(sched_alloc(len));
    pkt[0] = static_cast<uint8_t>(opcode);
    pkt[1] = static_cast<uint8_t>(opcode >> 8);
    pkt[2] = plen;
    if (plen)
        memcpy(pkt + 3, params, plen);
    hciSendCommand(pkt, len);
    g_cmdTimerId = sched_add_timer(kCmdTimeoutUs, send_next_cmd_timeout, 0, nullptr);
}

// Runs 50 ms after the last fragment was sent, whether or not that fragment was answered. The send
// below also cancels the resend timer the fragment left running.
void after_last_fragment(uint16_t, void *)
{
    s_settleTimerId = 0;
    DLOGD("normal Download firmware Over, init bt start");
    cur_index = STEP_READ_VERSION_AFTER;
    send_next_cmd();
}

void after_baud_change(uint16_t, void *)
{
    s_settleTimerId = 0;
    DLOGD("################start download fw start");
    // The UART has to change before the first fragment goes out, since the controller has already
    // been told to use the new rate.
    change_baudrate(g_ulbaudRate);
    cur_index = 0;
    s_fragNumber = 0;
    send_next_cmd();
}

void arm_settle(TimerFn fn)
{
    cancel_timer(&s_settleTimerId);
    s_settleTimerId = sched_add_timer(kSettleUs, fn, 0, nullptr);
}

// Fragments below g_maxIndex carry 252 bytes and the one at g_maxIndex carries the remainder. With
// g_patchLen 1000, g_maxIndex is 3: fragments 0 to 2 are full, and the last starts at offset 756
// with 244 bytes and number byte 0x83.
void send_fragment()
{
    uint8_t params[1 + PATCH_FRAGMENT_LEN];
    uint32_t off = static_cast<uint32_t>(cur_index) * PATCH_FRAGMENT_LEN;
    if (cur_index < g_maxIndex) {
        params[0] = static_cast<uint8_t>(s_fragNumber);
        memcpy(params + 1, g_patchBuf + off, PATCH_FRAGMENT_LEN);
        send_cmd(HCI_VENDOR_DOWNLOAD, params, sizeof(params));
        return;
    }
    // An exact multiple such as 504 still sends a final fragment, number byte 0x82 with no data,
    // because the last flag travels only here.
    uint32_t rest = g_patchLen - off;   // g_patchLen % 252, possibly 0
    params[0] = static_cast<uint8_t>(s_fragNumber | PATCH_LAST_FLAG);
    if (rest)
        memcpy(params + 1, g_patchBuf + off, rest);
    DLOGD("%s last index:%02x", "send_next_cmd", params[0]);
    send_cmd(HCI_VENDOR_DOWNLOAD, params, static_cast<uint8_t>(1 + rest));
    // The settling timer (50 ms) fires well before the resend timer (2 s), so it is what ends the
    // download.
    arm_settle(after_last_fragment);
}

void send_write_name()
{
    // The command has a fixed 248-byte parameter; zero filling both pads and terminates the name.
    uint8_t params[LOCAL_NAME_PARAM_LEN] = {0};
    char name[BRINGUP_NAME_MAX + 1];
    bringup_local_name(name, sizeof(name));
    memcpy(params, name, strlen(name));
    DLOGD("%s HCI_CMD_WRITE_LOCAL_NAME(%s)", "send_next_cmd", name);
    send_cmd(HCI_OP_WRITE_LOCAL_NAME, params, sizeof(params));
}

void end_process(const char *fn)
{
    DLOGE("%s ExitProcess", fn);
    exit(0);
}

// Settles the chip variant, makes sure its files are loaded and patches the configuration block
// before the ROM version is asked for.
void on_read_version(const uint8_t *ret, size_t rlen)
{
    // Returning without moving on leaves the resend timer running, so the version is asked for
    // again after two seconds.
    if (rlen < kVersionRetLen) {
        DLOGE("%s error: patch error,short version answer(%zu)", "onHciEvt", rlen);
        return;
    }
    int lmpVersion = ret[kLmpVersionOffset];
    int subversion = ret[kSubversionOffset] | (ret[kSubversionOffset + 1] << 8);
    // A different subversion is only logged; the sequence goes on with the variant already set.
    if (subversion != LMP_SUBVERSION_8761)
        DLOGE("%s error: patch error,lmp subversion:%x != %x", "onHciEvt", subversion, LMP_SUBVERSION_8761);
    // LMP version 10 with subversion bytes 61 87 (0x8761) marks variant B. The switch goes one
    // way, from A to B; only bringup_reset goes back.
    if (lmpVersion == kLmpVersionB && subversion == LMP_SUBVERSION_8761 &&
        g_chipVersion.load(std::memory_order_relaxed) == CHIP_VERSION_A) {
        g_chipVersion.store(CHIP_VERSION_B, std::memory_order_relaxed);
        DLOGD("%s cur bt version is 2161, so set version", "onHciEvt");
        select_images(true);
        sco_packet_len = SCO_PACKET_LEN_B;
    }
    const bool chipB = g_chipVersion.load(std::memory_order_relaxed) == CHIP_VERSION_B;
    if (!g_patchImage || s_imagesB != chipB)
        select_images(chipB);
    DLOGD("%s Cur FwCount(%d) ConfigCount(%d) type(%02x)", "onHciEvt", static_cast<int>(g_patchImageLen),
          static_cast<int>(g_configBlockLen), lmpVersion);
    // The order matters: set_bt_config reads the address bytes loaded here, and it must edit the
    // block before prepare_patch copies that block into the download.
    load_device_addr_source();
    set_bt_config();
    cur_index = STEP_READ_ROM;
    send_next_cmd();
}

void on_fragment_done(const uint8_t *ret, size_t rlen)
{
    if (cur_index >= g_maxIndex)
        return;   // the settling timer after the last fragment goes on
    if (rlen < 2) {
        DLOGE("%s error: patch error,short fragment answer", "onHciEvt");
        return;
    }
    int r = ret[1];
    // A late answer to an earlier (resent) fragment must not move the
    // download on: only the number just sent counts.
    if ((r & 0x7F) != (s_fragNumber & 0x7F)) {
        DLOGE("%s error: patch error,fragment answer %02x, sent %02x", "onHciEvt", r, s_fragNumber);
        return;
    }
    cur_index += 1;
    // Numbers run 0 to 127 and then 1 to 127 repeatedly, so 0 is used once. Index 128 follows
    // answer 127: 127 % 127 + 1 = 1. Index 254 is numbered 127 and index 255 is 1 again.
    if (cur_index <= PATCH_NUMBER_WRAP) {
        s_fragNumber = cur_index;
    } else {
        s_fragNumber = (r % PATCH_NUMBER_WRAP) + 1;
        if (cur_index < g_maxIndex)
            DLOGD("%s patch Max index:%d %d cur_index=%d", "onHciEvt", g_maxIndex, s_fragNumber, cur_index);
        else
            DLOGD("%s patch Max last index:%02x", "onHciEvt", s_fragNumber | PATCH_LAST_FLAG);
    }
    send_next_cmd();
}

// The opcode an answer must carry to count for the step. Both version reads share one opcode, so
// only cur_index tells them apart.
uint16_t step_opcode(int step)
{
    switch (step) {
    case STEP_READ_VERSION:
    case STEP_READ_VERSION_AFTER:
        return HCI_OP_READ_LOCAL_VERSION;
    case STEP_READ_ROM:
        return HCI_VENDOR_READ_ROM;
    case STEP_CHANGE_BAUD:
        return HCI_VENDOR_CHANGE_BAUD;
    case STEP_WRITE_NAME:
        return HCI_OP_WRITE_LOCAL_NAME;
    default:
        return step >= 0 ? HCI_VENDOR_DOWNLOAD : 0;
    }
}

} // namespace

void bringup_local_name(char *out, size_t size)
{
    if (!out || size == 0)
        return;
    char name[CONFIG_VALUE_MAX + 1] = {0};
    // A failed read and an empty configured name both fall back to the default.
    if (dovra_read_configure(CONFIG_ITEM_LOCAL_NAME, name, sizeof(name)) != CONFIG_OK || name[0] == 0)
        snprintf(name, sizeof(name), "%s", LOCAL_NAME_DEFAULT);
    // The name is cut to 40 characters first and then to the caller's buffer, leaving room for the
    // terminator: a 60-character name gives 40 in a 41-byte buffer.
    size_t n = strnlen(name, BRINGUP_NAME_MAX);
    if (n >= size)
        n = size - 1;
    memcpy(out, name, n);
    out[n] = 0;
}

// Starts again from the first step. Files already loaded are reused, and a resend timer still
// pending is cancelled by send_cmd.
void startControllerBringUp()
{
    cancel_timer(&g_patchTimerId);
    cancel_timer(&s_settleTimerId);
    if (!g_patchImage)
        select_images(g_chipVersion.load(std::memory_order_relaxed) == CHIP_VERSION_B);
    // Must be set before the first command is sent, as onHciEvt drops events while it is 0.
    g_bringUpActive.store(1, std::memory_order_relaxed);
    cur_index = STEP_READ_VERSION;
    s_fragNumber = 0;
    g_patchState.store(PATCH_RUNNING, std::memory_order_release);
    send_next_cmd();
}

void send_next_cmd()
{
    // Fragments are read straight from g_patchBuf, so a fragment index without a download cannot
    // be served.
    if (cur_index >= 0 && !g_patchBuf) {
        DLOGE("%s error: patch error,no download for cur_index=%d", __func__, cur_index);
        end_process(__func__);
    }
    // Negative steps never enter this branch, since g_maxIndex is 0 or more.
    if (cur_index > g_maxIndex) {
        DLOGD("%s HCI_OP_READ_LOCAL_VERSION cur_index > MAX_INDEX", __func__);
        cur_index = STEP_READ_VERSION_AFTER;
        send_cmd(HCI_OP_READ_LOCAL_VERSION, nullptr, 0);
        return;
    }
    if (cur_index >= 0) {
        send_fragment();
        return;
    }
    switch (cur_index) {
    case STEP_READ_VERSION:
    case STEP_READ_VERSION_AFTER:
        DLOGD("%s HCI_OP_READ_LOCAL_VERSION", __func__);
        send_cmd(HCI_OP_READ_LOCAL_VERSION, nullptr, 0);
        break;
    case STEP_READ_ROM:
        DLOGD("%s HCI_VENDOR_READ_RTK_ROM_VERISION", __func__);
        send_cmd(HCI_VENDOR_READ_ROM, nullptr, 0);
        break;
    case STEP_CHANGE_BAUD: {
        uint8_t p[4] = {static_cast<uint8_t>(g_vendorBaudCode), static_cast<uint8_t>(g_vendorBaudCode >> 8), 0, 0};
        DLOGD("%s HCI_VENDOR_CHANGE_BDRATE", __func__);
        send_cmd(HCI_VENDOR_CHANGE_BAUD, p, sizeof(p));
        break;
    }
    case STEP_WRITE_NAME:
        send_write_name();
        break;
    default:
        DLOGE("%s error: patch error,unkown cur_index=%d", __func__, cur_index);
        end_process(__func__);
    }
}

// cur_index is untouched, so the same command goes out again, with no limit on the number of
// tries.
void send_next_cmd_timeout(uint16_t, void *)
{
    g_cmdTimerId = 0;
    DLOGE("%s error: patch:cmd timemout,send cmd again", __func__);
    send_next_cmd();
}

void onHciEvt(const uint8_t *evt, size_t len)
{
    if (!g_bringUpActive.load(std::memory_order_relaxed) || !evt || len < 2)
        return;
    if (evt[0] != kEvtCommandComplete) {
        DLOGE("%s error: patch:error event:%x", __func__, evt[0]);
        return;
    }
    // The parameter length counts from the credits byte. In 0E 05 01 6D FC 00 02 it is 5, the
    // opcode is 0xFC6D, status is 0 and rlen is 2; ret[1] = 2 is the ROM version.
    size_t plen = evt[1];
    if (plen + 2 > len || plen < 3)
        return;
    uint16_t opcode = static_cast<uint16_t>(evt[3] | (evt[4] << 8));
    // Opcode 0 only hands back command credits: it answers no step.
    if (opcode == 0 || plen < 4)
        return;
    const uint8_t *ret = evt + kCcHeader;
    size_t rlen = plen - 3;
    uint8_t status = ret[0];
    // The step has not moved, so this repeats the current command at once instead of waiting for
    // the resend timer.
    if (status != 0) {
        DLOGE("%s error: patch error,received status:%02x,cmd=%04x", __func__, status, opcode);
        send_next_cmd();
        return;
    }
    uint16_t want = step_opcode(cur_index);
    // A late answer to an earlier step ends here and leaves the current step and its resend timer
    // alone.
    if (opcode != want) {
        DLOGE("%s error: patch error:wait for %04x,received:%04x", __func__, want, opcode);
        return;
    }
    if (cur_index >= 0) {
        on_fragment_done(ret, rlen);
        return;
    }
    switch (cur_index) {
    case STEP_READ_VERSION:
        on_read_version(ret, rlen);
        break;
    case STEP_READ_ROM:
        if (rlen < 2) {
            DLOGE("%s error: patch error,short rom answer", __func__);
            return;
        }
        // Without a matching patch there is nothing to download, so the process ends before the
        // baud rate is touched.
        if (prepare_patch(ret[1]) != 0)
            end_process(__func__);
        cur_index = STEP_CHANGE_BAUD;
        send_next_cmd();
        break;
    case STEP_CHANGE_BAUD:
        // The next command waits for the settling timer, and the UART keeps its old rate until
        // then. cur_index stays on this step meanwhile.
        cancel_timer(&g_cmdTimerId);
        arm_settle(after_baud_change);
        break;
    case STEP_READ_VERSION_AFTER: {
        cancel_timer(&g_cmdTimerId);
        cur_index = STEP_WRITE_NAME;
        char name[BRINGUP_NAME_MAX + 1];
        bringup_local_name(name, sizeof(name));
        int lmp = rlen > static_cast<size_t>(kLmpVersionOffset) ? ret[kLmpVersionOffset] : 0;
        DLOGD("%s patch done:lmp version=%04x, next write local name(%s)", __func__, lmp, name);
        send_next_cmd();
        break;
    }
    case STEP_WRITE_NAME: {
        cancel_timer(&g_cmdTimerId);
        char name[BRINGUP_NAME_MAX + 1];
        bringup_local_name(name, sizeof(name));
        DLOGD("%s write name OK: %s", __func__, name);
        // From here on onHciEvt ignores events. The state store comes after it with release order,
        // so a thread for which bringup_done() returns 1 also sees this flag cleared.
        g_bringUpActive.store(0, std::memory_order_relaxed);
        g_patchState.store(PATCH_DONE, std::memory_order_release);
        if (g_patchBuf)
            pfree(g_patchBuf);
        g_patchBuf = nullptr;
        break;
    }
    default:
        DLOGE("%s error: patch error:cur_index=%d", __func__, cur_index);
        end_process(__func__);
    }
}

int bringup_done()
{
    return g_patchState.load(std::memory_order_acquire) == PATCH_DONE ? 1 : 0;
}

// Timers go first, so that none is left to fire into the freed buffers. Unlike a plain restart,
// this also drops the loaded files and the detected variant.
void bringup_reset()
{
    cancel_timer(&g_cmdTimerId);
    cancel_timer(&s_settleTimerId);
    free_images();
    if (g_patchBuf)
        pfree(g_patchBuf);
    g_patchBuf = nullptr;
    g_patchLen = 0;
    g_maxIndex = 0;
    cur_index = STEP_READ_VERSION;
    s_fragNumber = 0;
    s_imagesB = false;
    g_patchState.store(PATCH_NOT_STARTED, std::memory_order_release);
    g_bringUpActive.store(0, std::memory_order_relaxed);
    g_chipVersion.store(CHIP_VERSION_A, std::memory_order_relaxed);
    g_vendorBaudCode = 0x5008;
}
