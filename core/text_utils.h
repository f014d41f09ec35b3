// Small text helpers shared by the command protocol, the configuration
// store, the hands-free AT handling and the phone-book code. None keeps
// state; all run on the caller's thread.
#pragma once

#include <cstdint>

struct BdAddr;

// Address text: exactly 12 hex digits NAP(4) UAP(2) LAP(6).
enum { BD_ADDR_TEXT_LEN = 12 };

// 1 on success; 0 for a missing text or a length other than 12 (record unchanged).
int str_to_addr(BdAddr *out, const char *text);
// "%04X%02X%06X" of NAP, UAP, LAP into `out` (at least 13 bytes); 1, or 0.
int addr_to_str(char *out, const BdAddr *addr);

// Value of `n` digit characters (each by its low four bits, +9 above '@').
unsigned int hex_to_uint(const char *text, int n);
// Even-length hex text to length/2 bytes; 1, or 0 (odd length, bad digit).
int hex_to_bytes(uint8_t *out, const char *text, int length);
// Hex text of big-endian 16-bit units to low-byte-first units; bytes written, 0 on a bad digit.
int hexstr_to_bytes(const char *text, int length, uint8_t *out, int outSize);

// UTF-8 (1-3 byte forms) to 16-bit units, low byte first, ending with a zero
// unit; `outUnits` is the size of `out` in units. Returns the bytes written
// (without the terminating unit).
int utf8_to_ucs2(const char *text, int length, uint8_t *out, int outUnits);
// Zero-terminated low-byte-first units to UTF-8 (no terminator written);
// bytes written, or -1 for a missing argument.
int ucs2_to_utf8(const uint8_t *ucs2, char *out);

// AT response field: length of the value after `key` within the first `n`
// characters (blanks, quotes and colons skipped), position stored in *outPos;
// 255 when not found or nothing follows.
int get_at_value(const char *text, const char *key, int n, int *outPos);
// 1 when `token` occurs within `n` characters followed by NUL, CR or '"'.
int has_at_token(const char *text, const char *token, int n);

// 1 when both texts have the same length and characters.
int text_equal(const char *a, const char *b);
// Position just after `prefix` when `text` begins with it, else null
// (also for a missing text or an empty prefix).
const char *match_prefix(const char *text, const char *prefix);
// Exchanges two texts in place (each at most 256 characters); 1, or 0.
int swap_strings(char *a, char *b);

// Standard Base64 until NUL; bytes written to `out`.
int base64_decode(const char *text, uint8_t *out);

// One error-level line: "<label>: " then "%02X " per byte.
void log_hex_dump(const char *label, const void *bytes, int length);
// Text lines (starting LF, CR or 'A') logged as text, anything else as hex.
void log_at_trace(const char *label, const char *text, int length);
