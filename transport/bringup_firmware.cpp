// Firmware side of the bring-up: the image and block files, the choice of
// the patch for a ROM version, and the address and baud bytes of the block.
#include "transport/bringup.h"

#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "drivers/scheduler/sched.h"
#include "platform/hu_root.h"
#include "platform/sys_props.h"
#include "stack/common/le_bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct BaudCode {
    uint32_t baud;
    uint16_t code;
};

// Rates must match an entry exactly; there is no rounding to the nearest one.
const BaudCode kBaudCodes[] = {
    {115200, 0x701D}, {460800, 0x6008}, {500000, 0x5008},
    {921600, 0x6004}, {1500000, 0x8002}, {3000000, 0x8001},
};

// Patch image header: "Realtech", version (u32), count (u16), then per
// patch a chip id (u16), a length (u16) and a start offset (u32).
const char kPatchSignature[] = "Realtech";
// The array also holds a terminating zero, so its sizeof would be 9; the file carries just the 8
// letters.
const size_t kSigLen = 8;
const size_t kHeaderLen = kSigLen + 4 + 2;

// Where the address and the baud code sit in each block.
struct BlockLayout {
    uint32_t len;
    uint32_t addrOffset;
    uint32_t baudOffset;
    uint32_t baudBytes;
};
// The six address bytes end each block: 16 + 6 = 22 here, 39 + 6 = 45 for the other. The baud
// field is four bytes wide in this block and two in the other.
const BlockLayout kLayoutA = {CONFIG_LEN_A, 16, 9, 4};
const BlockLayout kLayoutB = {CONFIG_LEN_B, 39, 20, 2};

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length alone identifies the block's variant; null for any other length.
const BlockLayout *layout_of(uint32_t len)
{
    if (len == kLayoutA.len)
        return &kLayoutA;
    if (len == kLayoutB.len)
        return &kLayoutB;
    return nullptr;
}

} // namespace

uint16_t vendor_baud_code(uint32_t baud)
{
    for (const BaudCode &b : kBaudCodes)
        if (b.baud == baud)
            return b.code;
    return 0;
}

// The caller owns the returned buffer. *count is cleared first and set only on success, so a
// failure cannot leave an old length beside a null pointer.
uint8_t *load_file(const char *path, uint32_t *count)
{
    if (count)
        *count = 0;
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        DLOGE("%s error: open %s error", __func__, path ? path : "(null)");
        return nullptr;
    }
    struct stat st;
    // Only regular, non-empty files up to 1 MiB pass, which also keeps the length within the int
    // counter used below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > FW_FILE_MAX) {
        DLOGE("%s error: open %s error", __func__, path);
        close(fd);
        return nullptr;
    }
    long len = static_cast<long>(st.st_size);
    uint8_t *buf = static_cast<uint8_t *>(sched_alloc(static_cast<size_t>(len)));
    int got = 0;
    // read may deliver less than asked or be interrupted by a signal, so it is repeated until the
    // expected length is in. An early end or an error leaves got short, and the buffer is given
    // back.
    while (got < len) {
        ssize_t n = read(fd, buf + got, static_cast<size_t>(len - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    close(fd);
    DLOGD("%s len=%ld,read_len=%d", __func__, len, got);
    if (got != len) {
        pfree(buf);
        return nullptr;
    }
    if (count)
        *count = static_cast<uint32_t>(len);
    return buf;
}

void load_device_addr_source()
{
    char value[PLAT_PROP_VALUE_MAX];
    int n = plat_property_get(BDADDR_SRC_PROP, value, BDADDR_SRC_DEFAULT);
    // Decoded into a local array first, so a bad digit halfway never leaves a partly updated
    // g_deviceAddrSource.
    uint8_t bytes[8] = {0};
    bool ok = (n == 16);
    for (int i = 0; ok && i < 8; i++) {
        int hi = hexval(value[2 * i]);
        int lo = hexval(value[2 * i + 1]);
        if (hi < 0 || lo < 0)
            ok = false;
        else
            bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    if (!ok) {
        DLOGE("%s error: %s is not 16 hex digits, using %s", __func__, BDADDR_SRC_PROP, BDADDR_SRC_DEFAULT);
        memset(bytes, 0, sizeof(bytes));
    }
    memcpy(g_deviceAddrSource, bytes, sizeof(bytes));
}

// Finds the patch whose chip id is romVersion + 1 and joins it with the configuration block into
// one download. It runs after set_bt_config, because the block is copied as it stands. On failure
// the existing download is left untouched.
int prepare_patch(uint8_t romVersion)
{
    DLOGD("%s eversion=%02x", __func__, romVersion);
    const uint8_t *img = g_patchImage;
    uint32_t imgLen = g_patchImageLen;
    if (!img || imgLen < kHeaderLen || memcmp(img, kPatchSignature, kSigLen) != 0 || !g_configBlock) {
        DLOGE("%s error: no valid patch image", __func__);
        return -1;
    }
    uint16_t n = get16(img + kSigLen + 4);
    // Each patch takes 8 table bytes (2 + 2 + 4). Two patches end the table at 14 + 16 = 30.
    size_t tableEnd = kHeaderLen + static_cast<size_t>(n) * 8;
    if (tableEnd > imgLen) {
        DLOGE("%s error: patch table beyond image (%u patches)", __func__, n);
        return -1;
    }
    const uint8_t *ids = img + kHeaderLen;
    // The table is three arrays in a row, not one record per patch. With two patches the ids start
    // at 14, the lengths at 18 and the offsets at 22.
    const uint8_t *lens = ids + 2 * n;
    const uint8_t *offs = lens + 2 * n;
    for (uint16_t i = 0; i < n; i++) {
        if (get16(ids + 2 * i) != static_cast<uint16_t>(romVersion + 1))
            continue;
        uint32_t plen = get16(lens + 2 * i);
        uint32_t start = get32(offs + 4 * i);
        DLOGD("%s chipID:0x%x", __func__, romVersion + 1);
        DLOGD("%s start_offset:%x patch_len:%x", __func__, start, plen);
        // Subtracting after start is known to be within the image avoids the wraparound that start
        // + plen could have in 32 bits.
        if (start > imgLen || plen > imgLen - start) {
            DLOGE("%s error: patch %u beyond image", __func__, i);
            return -1;
        }
        if (g_patchBuf)
            pfree(g_patchBuf);
        g_patchLen = plen + g_configBlockLen;
        g_patchBuf = static_cast<uint8_t *>(sched_alloc(g_patchLen ? g_patchLen : 1));
        memcpy(g_patchBuf, img + start, plen);
        memcpy(g_patchBuf + plen, g_configBlock, g_configBlockLen);
        // This is the index of the last fragment, not the count. A 1000-byte patch with the
        // 22-byte block gives 1022 / 252 = 4, so five fragments, the last with 14 bytes.
        g_maxIndex = static_cast<int>(g_patchLen / PATCH_FRAGMENT_LEN);
        DLOGD("%s MAX_INDEX=%02x", __func__, g_maxIndex);
        return 0;
    }
    DLOGE("%s error: no patch for chip id 0x%x", __func__, romVersion + 1);
    return -1;
}

// Publishes the device address in g_localAddr and writes address and baud code into the loaded
// block, in place.
void set_bt_config()
{
    const uint8_t *s = g_deviceAddrSource;
    // The first byte is masked off, leaving 24 bits: 00 12 34 56 gives 0x123456, stored below low
    // byte first as 56 34 12.
    g_localAddr.lap = ((static_cast<uint32_t>(s[0]) << 24) | (static_cast<uint32_t>(s[1]) << 16) |
                       (static_cast<uint32_t>(s[2]) << 8) | s[3]) & 0xFFFFFF;
    g_localAddr.uap = s[4];
    g_localAddr.nap = static_cast<uint16_t>(s[6] | (s[7] << 8));
    DLOGD("%s SetAddr %04x:%02x:%06lx", __func__, g_localAddr.nap, g_localAddr.uap,
          static_cast<unsigned long>(g_localAddr.lap));

    const BlockLayout *lay = layout_of(g_configBlockLen);
    if (!g_configBlock || !lay) {
        DLOGE("%s error: no configuration block", __func__);
        return;
    }
    uint8_t *a = g_configBlock + lay->addrOffset;
    a[0] = static_cast<uint8_t>(g_localAddr.lap);
    a[1] = static_cast<uint8_t>(g_localAddr.lap >> 8);
    a[2] = static_cast<uint8_t>(g_localAddr.lap >> 16);
    a[3] = g_localAddr.uap;
    a[4] = static_cast<uint8_t>(g_localAddr.nap);
    a[5] = static_cast<uint8_t>(g_localAddr.nap >> 8);

    uint16_t code = vendor_baud_code(g_ulbaudRate);
    // With no code for the rate, the block keeps the baud bytes it was loaded with and
    // g_vendorBaudCode keeps its value.
    if (code) {
        g_vendorBaudCode = code;
        uint8_t *b = g_configBlock + lay->baudOffset;
        // Clears the whole field first, because the code fills only two of the four bytes in the
        // 22-byte block.
        memset(b, 0, lay->baudBytes);
        b[0] = static_cast<uint8_t>(code);
        b[1] = static_cast<uint8_t>(code >> 8);
    }
    DLOGD("%s SetBaud %d", __func__, static_cast<int>(g_ulbaudRate));
}
