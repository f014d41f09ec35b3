// The SPP manager's service records: the four built-in ones chosen by the
// activation's service name, and the copy of a record the application
// supplies itself.
#pragma once

#include <cstdint>

#define SPP_RECORD_BASE_LENGTH 44
#define SPP_RECORD_CHANNEL_OFFSET 38
#define SPP_RECORD_NAME_LENGTH_OFFSET 43

// The built-in record for the name ("iphone", "android", "hicar35",
// "hicar36"), with the channel and, for the HiCar ones, the name behind the
// 44 bytes; null for any other name. *length gets its length.
uint8_t *sppBuildBuiltinRecord(const char *name, uint8_t serverChannel, uint16_t *length);
// A copy of the application's record with the channel written at `offset`;
// null when the offset lies outside the record.
uint8_t *sppCopyOwnRecord(const uint8_t *record, uint16_t length, uint16_t offset, uint8_t serverChannel);
