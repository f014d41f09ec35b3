// vCard 2.1 decoding of downloaded phone books and call logs: received parts
// become lines, lines become "PB"/"PG" entries, and contact photos become
// "/data/hux/<number>.JPEG". The decoder's state belongs to the phone-book
// worker thread alone; other threads reach it only through worker messages.
#pragma once

#include <cstdint>

enum {
    MAX_LINE_LEN = 2048,
    VCARD_FIELD_MAX = 64,              // name, number and date characters
    VCARD_DECODE_SIZE = 2048,
    VCARD_PHOTO_MAX = 10000000,        // base64 characters of one photo
    VCARD_PHOTO_PATH_SIZE = 64,        // "/data/hux/" + number + ".JPEG" with its NUL
};

// One received part.
void handle_data(const uint8_t *bytes, int length);
// Interprets the line in the line buffer.
void handle_pbap_line();
// 1 when the first significant character of the text is a multi-byte kind
// whose name parts are joined without blanks, else 0.
int check_name(const char *text);

// End of an object: the next part starts a new line; a photo the object cut
// off is closed and dropped.
void vcard_end_object();
// Back to the start state: line, skip flag, photo and the current vCard's fields.
void vcard_reset();

// The current vCard's fields (tests).
const char *vcard_name();
const char *vcard_number();
const char *vcard_date();
