// Bond database file "sc_db.db" in the data folder: a version word, then
// fixed 89-byte records that never move (the file only grows). Free slots
// are records whose address is all zero. Each operation opens and closes the
// file itself, except the read cursor of scDbReadFirst / scDbReadNext.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stack/common/bd_addr.h"

constexpr uint32_t SC_DB_FILE_VERSION = 0xFFFF0001;
constexpr const char *SC_DB_FILE_NAME = "sc_db.db";
constexpr uint32_t SC_DB_HEADER_SIZE = 4;
constexpr uint32_t SC_DB_RECORD_SIZE = 89;
constexpr uint32_t SC_DB_LINK_KEY_SIZE = 16;
constexpr uint32_t SC_DB_NAME_SIZE = 41;

// Byte offsets of a record on disk (little-endian).
constexpr uint32_t SC_DB_OFF_ADDR = 0;      // u32 lap, u8 uap, one zero byte, u16 nap
constexpr uint32_t SC_DB_OFF_IN_USE = 8;
constexpr uint32_t SC_DB_OFF_STATUS = 9;
constexpr uint32_t SC_DB_OFF_LINK_KEY = 10;
constexpr uint32_t SC_DB_OFF_NAME = 26;
constexpr uint32_t SC_DB_OFF_COD = 67;
constexpr uint32_t SC_DB_OFF_SERVICES = 71;
constexpr uint32_t SC_DB_OFF_TRUSTED = 87;
constexpr uint32_t SC_DB_OFF_KEY_TYPE = 88;

// One bond record in memory. On disk it is the 89-byte packed form above;
// scDbRecordEncode / scDbRecordDecode convert, so members stay aligned.
struct ScDbRecord {
    BdAddr addr;
    uint8_t inUse;                        // 1 once written
    uint8_t status;                       // 16, written with the in-use byte
    uint8_t linkKey[SC_DB_LINK_KEY_SIZE];
    char name[SC_DB_NAME_SIZE];           // zero padded, maybe unterminated
    uint32_t cod;                         // class of device
    uint32_t knownServices[4];            // service masks
    uint8_t trusted;
    uint8_t linkKeyType;
};

void scDbRecordEncode(const ScDbRecord *rec, uint8_t out[SC_DB_RECORD_SIZE]);
void scDbRecordDecode(const uint8_t in[SC_DB_RECORD_SIZE], ScDbRecord *rec);

// 1 and the record of that address, else 0. The all-zero address never
// matches (it would name a free slot).
int scDbRead(const BdAddr *addr, ScDbRecord *out);
// Writes the record under `addr` (in place, into the first free slot, or
// appended), with its in-use byte set to 1.
void scDbWrite(const BdAddr *addr, ScDbRecord *record);
// Turns the record of that address into a free slot.
void scDbRemove(const BdAddr *addr);
// Opens the read cursor: 1 and the first valid record, else 0 (closed).
int scDbReadFirst(ScDbRecord *out);
// 1 and the next valid record; 0 at the end, which closes the cursor.
// Without an open cursor it starts again at the first record.
int scDbReadNext(ScDbRecord *out);

// Files of the data folder: names starting with "/" are used as they are,
// others are taken under "/data/hux/"; both resolve under the system root.
// Files are created owner-only (0600).
FILE *data_fopen(const char *name, const char *mode);
FILE *data_freopen(const char *name, const char *mode, FILE *file);
int data_fclose(FILE *file);
size_t data_fread(void *buf, size_t size, size_t count, FILE *file);
size_t data_fwrite(const void *buf, size_t size, size_t count, FILE *file);
int data_fflush(FILE *file);
// origin: 0 start, 1 current, 2 end.
int data_fseek(FILE *file, long offset, int origin);
int data_remove(const char *name);
