// UCS-2 big-endian texts as OBEX carries them in Name and Description
// headers: two bytes per character, ended by two zero bytes. New buffers
// come from sched_alloc.
#pragma once

#include <cstdint>

// Bytes before the terminator, reading at most maxBytes.
uint32_t obexUcs2Length(const uint8_t *s, uint32_t maxBytes);
// Copies src with its terminator into dst of dstBytes; the copy is cut at a
// character and always terminated. Returns the bytes written before the
// terminator.
uint32_t obexUcs2Copy(uint8_t *dst, uint32_t dstBytes, const uint8_t *src, uint32_t srcMaxBytes);
// Appends src behind the text already in dst, on the rules of obexUcs2Copy.
uint32_t obexUcs2Append(uint8_t *dst, uint32_t dstBytes, const uint8_t *src, uint32_t srcMaxBytes);
// New terminated UCS-2 copy of n ASCII bytes; *outBytes gets its size with
// the terminator.
uint8_t *obexAsciiToUcs2Be(const char *ascii, uint32_t n, uint32_t *outBytes);
// New terminated UCS-2 text of n UTF-8 bytes (1-, 2- and 3-byte sequences,
// leads from 0xE0 up taken as 3-byte). A sequence cut off by the end of
// the input is left out. *outBytes gets the size with the terminator.
uint8_t *obexUtf8ToUcs2Be(const uint8_t *utf8, uint32_t n, uint32_t *outBytes);
// Offset of the last occurrence of pat (patBytes) starting at or before
// `at` in text (textBytes), on character boundaries; -1 when none.
int32_t obexUcs2FindLast(const uint8_t *text, uint32_t textBytes, const uint8_t *pat, uint32_t patBytes,
                         uint32_t at);
// 0 when equal up to and including the terminators; characters whose high
// bytes are both 0 compare without regard to ASCII letter case.
int obexUcs2Compare(const uint8_t *a, uint32_t aMaxBytes, const uint8_t *b, uint32_t bMaxBytes);
// 0 when the n bytes are equal without regard to ASCII letter case.
int obexAsciiCaseCompare(const uint8_t *a, const uint8_t *b, uint32_t n);
