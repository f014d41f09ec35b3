// Arbitrary bytes into the text helpers that take phone data (AT result
// lines, vCard names and photos, hex payloads).
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/text_utils.h"
#include "platform/android_log.h"
#include "stack/common/bd_addr.h"

// Feeds one input to each text helper in turn, with output buffers sized to the documented worst
// case, and traps when a returned length or position is out of range.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const char *t = text.data();
    int n = (int)size;

    // Room for 64 units; the terminator takes one, so at most 63 * 2 = 126 bytes are reported.
    std::vector<uint8_t> ucs(2 * 64 + 2);
    int w = utf8_to_ucs2(t, n, ucs.data(), 64);
    if (w < 0 || w > 2 * 63)
        __builtin_trap();
    // A unit needs up to three UTF-8 bytes, hence 63 * 3.
    std::vector<char> back(3 * 64 + 1);
    if (ucs2_to_utf8(ucs.data(), back.data()) > 3 * 63)
        __builtin_trap();

    std::vector<uint8_t> b64(3 * (size / 4) + 3);
    base64_decode(t, b64.data());

    std::vector<uint8_t> hex(size / 2 + 1);
    hexstr_to_bytes(t, n, hex.data(), (int)hex.size());
    // Odd counts are refused outright, so the last digit is dropped.
    hex_to_bytes(hex.data(), t, n & ~1);

    int pos = -1;
    int len = get_at_value(t, "+CLIP:", n, &pos);
    if (len != 255 && (pos < 0 || pos + len > n + 6))
        __builtin_trap();
    has_at_token(t, "UTF-8", n);
    match_prefix(t, "AT#");

    BdAddr a{};
    if (str_to_addr(&a, t)) {
        char out[13];
        addr_to_str(out, &a);
    }
    log_at_trace("fz", t, n);
    return 0;
}
