/*
 * Keeps bond records in a small file and supplies the stdio wrappers that reach it. Names pass
 * through dataPath and modes through openFlags, and data_fopen joins the two into a stream. Record
 * calls step through fixed-size slots with readRecord until an address matches, and writeRecord
 * goes back to a slot by its index. A zero address marks a free slot, so lookups and writes refuse
 * it. Walking the whole file uses one shared cursor that stays open between calls, so two walks
 * cannot run side by side.
 */
#include "stack/common/sc_db_file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dovra_log.h"
#include "platform/hu_root.h"

// Longest data-file path before it is placed under the system root.
static const size_t DATA_PATH_MAX = 255;
static const char DATA_DIR[] = "/data/hux/";
// The bond file holds link keys: owner-only.
static const mode_t DATA_FILE_MODE = 0600;

// ---- data files ----

static int dataPath(const char *name, char *out, size_t size)
{
    char fixed[DATA_PATH_MAX + 1];
    int n;
    if (name[0] == '/')
        n = snprintf(fixed, sizeof fixed, "%s", name);
    else
        n = snprintf(fixed, sizeof fixed, "%s%s", DATA_DIR, name);
    // snprintf returns the length it wanted, so a cut-off name shows up here as more than 255 and
    // is refused instead of naming a different, shortened path. "sc_db.db" becomes
    // "/data/hux/sc_db.db", 18 characters.
    if (n < 0 || (size_t)n > DATA_PATH_MAX)
        return -1;
    return hu_path_buf(out, size, fixed) < 0 ? -1 : 0;
}

static int openFlags(const char *mode)
{
    // The plus may stand anywhere in the mode, so "r+b" and "rb+" both give O_RDWR; the "b" has no
    // effect on the flags.
    bool plus = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        return plus ? O_RDWR : O_RDONLY;
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

FILE *data_fopen(const char *name, const char *mode)
{
    char path[PATH_MAX];
    if (name == nullptr || mode == nullptr || dataPath(name, path, sizeof path) != 0) {
        DLOGE("%s error:  fopen(%s)  error: %s", __func__, name ? name : "(null)", strerror(ENAMETOOLONG));
        return nullptr;
    }
    int flags = openFlags(mode);
    if (flags < 0) {
        DLOGE("%s error:  fopen(%s)  error: %s", __func__, path, strerror(EINVAL));
        return nullptr;
    }
    // Created owner-only from the first byte, not widened afterwards.
    int fd = open(path, flags | O_CLOEXEC, DATA_FILE_MODE);
    if (fd < 0) {
        DLOGE("%s error:  fopen(%s)  error: %s", __func__, path, strerror(errno));
        return nullptr;
    }
    (void)fchmod(fd, DATA_FILE_MODE);
    FILE *f = fdopen(fd, mode);
    // fdopen takes over the descriptor only on success, so the failure path has to close it. The
    // log comes first because close may change errno.
    if (f == nullptr) {
        DLOGE("%s error:  fopen(%s)  error: %s", __func__, path, strerror(errno));
        close(fd);
    }
    return f;
}

FILE *data_freopen(const char *name, const char *mode, FILE *file)
{
    // The old stream is closed before the new open is tried, so the caller must drop its old
    // pointer even when null comes back.
    if (file != nullptr)
        fclose(file);
    return data_fopen(name, mode);
}

int data_fclose(FILE *file)
{
    return file ? fclose(file) : EOF;
}

size_t data_fread(void *buf, size_t size, size_t count, FILE *file)
{
    // The record code passes size 1, which makes the result a byte count: a tail of 40 bytes
    // returns 40 instead of 89 and is seen as short.
    return fread(buf, size, count, file);
}

size_t data_fwrite(const void *buf, size_t size, size_t count, FILE *file)
{
    return fwrite(buf, size, count, file);
}

int data_fflush(FILE *file)
{
    return fflush(file);
}

int data_fseek(FILE *file, long offset, int origin)
{
    static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // The check comes before the table lookup because origin is used directly as its index.
    if (origin < 0 || origin > 2)
        return -1;
    return fseek(file, offset, kWhence[origin]);
}

int data_remove(const char *name)
{
    char path[PATH_MAX];
    if (dataPath(name, path, sizeof path) != 0)
        return -1;
    return unlink(path);
}

// ---- bond records ----

#define ADDR_LOG_ARGS(a) (unsigned)(a)->nap, (unsigned)(a)->uap, (unsigned)(a)->lap

// Null means that no walk is in progress. Otherwise the stream position itself is the place of the
// next slot to read.
static FILE *g_scDbCursor;

static const BdAddr kNoAddr = {0, 0, 0};

static void putLe32(uint8_t *p, uint32_t v)
{
    // Shifts fix the byte order whatever the host uses: 0x12345678 is stored as 78 56 34 12.
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint32_t getLe32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void scDbRecordEncode(const ScDbRecord *rec, uint8_t out[SC_DB_RECORD_SIZE])
{
    // Clearing first gives byte 5 of the address, which no field fills, a fixed zero on disk.
    memset(out, 0, SC_DB_RECORD_SIZE);
    putLe32(out + SC_DB_OFF_ADDR, rec->addr.lap);
    out[SC_DB_OFF_ADDR + 4] = rec->addr.uap;
    out[SC_DB_OFF_ADDR + 6] = (uint8_t)rec->addr.nap;
    out[SC_DB_OFF_ADDR + 7] = (uint8_t)(rec->addr.nap >> 8);
    out[SC_DB_OFF_IN_USE] = rec->inUse;
    out[SC_DB_OFF_STATUS] = rec->status;
    memcpy(out + SC_DB_OFF_LINK_KEY, rec->linkKey, SC_DB_LINK_KEY_SIZE);
    memcpy(out + SC_DB_OFF_NAME, rec->name, SC_DB_NAME_SIZE);
    putLe32(out + SC_DB_OFF_COD, rec->cod);
    for (int i = 0; i < 4; i++)
        putLe32(out + SC_DB_OFF_SERVICES + 4 * i, rec->knownServices[i]);
    out[SC_DB_OFF_TRUSTED] = rec->trusted;
    out[SC_DB_OFF_KEY_TYPE] = rec->linkKeyType;
}

void scDbRecordDecode(const uint8_t in[SC_DB_RECORD_SIZE], ScDbRecord *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->addr.lap = getLe32(in + SC_DB_OFF_ADDR);
    rec->addr.uap = in[SC_DB_OFF_ADDR + 4];
    rec->addr.nap = (uint16_t)(in[SC_DB_OFF_ADDR + 6] | in[SC_DB_OFF_ADDR + 7] << 8);
    rec->inUse = in[SC_DB_OFF_IN_USE];
    rec->status = in[SC_DB_OFF_STATUS];
    memcpy(rec->linkKey, in + SC_DB_OFF_LINK_KEY, SC_DB_LINK_KEY_SIZE);
    // The full 41 bytes are copied without looking for a terminator, so readers of the name must
    // bound it by SC_DB_NAME_SIZE.
    memcpy(rec->name, in + SC_DB_OFF_NAME, SC_DB_NAME_SIZE);
    rec->cod = getLe32(in + SC_DB_OFF_COD);
    for (int i = 0; i < 4; i++)
        rec->knownServices[i] = getLe32(in + SC_DB_OFF_SERVICES + 4 * i);
    rec->trusted = in[SC_DB_OFF_TRUSTED];
    rec->linkKeyType = in[SC_DB_OFF_KEY_TYPE];
}

static int headerOk(FILE *f)
{
    uint8_t b[SC_DB_HEADER_SIZE];
    // Success leaves the stream just after the version word, at slot 0, and the scans of scDbRead,
    // scDbRemove and the cursor start from there. A file shorter than the word, even an empty one,
    // fails like a wrong version.
    if (data_fread(b, 1, sizeof b, f) != sizeof b)
        return 0;
    return getLe32(b) == SC_DB_FILE_VERSION;
}

static long recordOffset(uint32_t index)
{
    // Slot 2 starts at 4 + 2 * 89 = 182. The product is formed in 64 bits so that a large index
    // does not wrap at 32.
    return (long)(SC_DB_HEADER_SIZE + (uint64_t)index * SC_DB_RECORD_SIZE);
}

static int readRecord(FILE *f, ScDbRecord *rec)
{
    // A short record at the end of the file is not a record.
    uint8_t raw[SC_DB_RECORD_SIZE];
    if (data_fread(raw, 1, sizeof raw, f) != sizeof raw)
        return 0;
    scDbRecordDecode(raw, rec);
    return 1;
}

static int writeRecord(FILE *f, uint32_t index, const ScDbRecord *rec)
{
    uint8_t raw[SC_DB_RECORD_SIZE];
    // A null record stands for an all-zero slot, which reads back as a free one.
    if (rec != nullptr)
        scDbRecordEncode(rec, raw);
    else
        memset(raw, 0, sizeof raw);
    // Besides finding the slot, the seek meets the C rule that a stream open for update needs
    // repositioning between a read and a write; both callers have just been reading.
    if (data_fseek(f, recordOffset(index), 0) != 0)
        return 0;
    return data_fwrite(raw, 1, sizeof raw, f) == sizeof raw;
}

static void logRecord(const char *fn, int place, const ScDbRecord *r)
{
    // Only the address and the service masks are printed; the link key stays out of the log.
    DLOGD("%s %d: %04x,%02x,%06x knownServices %08x %08x %08x %08x\n", fn, place, ADDR_LOG_ARGS(&r->addr),
          (unsigned)r->knownServices[0], (unsigned)r->knownServices[1], (unsigned)r->knownServices[2],
          (unsigned)r->knownServices[3]);
}

int scDbRead(const BdAddr *addr, ScDbRecord *out)
{
    // Free slots decode to a zero address, so without this check a zero lookup would match one and
    // return it as a bond.
    if (deviceAddrIsZero(addr)) {
        DLOGE("%s error: %d: %04x,%02x,%06x not find key", __func__, __LINE__, ADDR_LOG_ARGS(addr));
        return 0;
    }
    FILE *f = data_fopen(SC_DB_FILE_NAME, "rb");
    if (f == nullptr) {
        DLOGE("%s error: %d: %04x,%02x,%06x open keydatafile error", __func__, __LINE__, ADDR_LOG_ARGS(addr));
        return 0;
    }
    if (!headerOk(f)) {
        DLOGE("%s error: %d: %04x,%02x,%06x versionNumber != SC_DB_FILE_VERSION", __func__, __LINE__,
              ADDR_LOG_ARGS(addr));
        data_fclose(f);
        return 0;
    }
    // Each slot is decoded into a local first, so the caller's record stays untouched whenever 0
    // is returned.
    ScDbRecord rec;
    while (readRecord(f, &rec)) {
        if (deviceAddrEqual(&rec.addr, addr)) {
            logRecord(__func__, __LINE__, &rec);
            data_fclose(f);
            *out = rec;
            return 1;
        }
    }
    data_fclose(f);
    DLOGE("%s error: %d: %04x,%02x,%06x not find key", __func__, __LINE__, ADDR_LOG_ARGS(addr));
    return 0;
}

// Leaves a file that starts with the right version word; a missing or
// foreign file is replaced by one holding only the header.
static int scDbEnsureHeader(const BdAddr *addr)
{
    FILE *f = data_fopen(SC_DB_FILE_NAME, "rb");
    if (f != nullptr) {
        int ok = headerOk(f);
        data_fclose(f);
        if (ok)
            return 1;
    }
    data_remove(SC_DB_FILE_NAME);
    f = data_fopen(SC_DB_FILE_NAME, "wb");
    if (f == nullptr) {
        DLOGE("%s error: %d: %04x,%02x,%06x open keydatafile error", "scDbWrite", __LINE__, ADDR_LOG_ARGS(addr));
        return 0;
    }
    // The version 0xFFFF0001 is spelled low byte first, 01 00 FF FF, which is the order headerOk
    // reads back.
    static const uint8_t kHeader[SC_DB_HEADER_SIZE] = {
        (uint8_t)SC_DB_FILE_VERSION, (uint8_t)(SC_DB_FILE_VERSION >> 8), (uint8_t)(SC_DB_FILE_VERSION >> 16),
        (uint8_t)(SC_DB_FILE_VERSION >> 24),
    };
    size_t n = data_fwrite(kHeader, 1, sizeof kHeader, f);
    data_fclose(f);
    return n == sizeof kHeader;
}

void scDbWrite(const BdAddr *addr, ScDbRecord *record)
{
    // A record under the all-zero address would be a free slot.
    if (deviceAddrIsZero(addr)) {
        DLOGE("%s error: %d: %04x,%02x,%06x invalid address", __func__, __LINE__, ADDR_LOG_ARGS(addr));
        return;
    }
    if (!scDbEnsureHeader(addr))
        return;
    FILE *f = data_fopen(SC_DB_FILE_NAME, "r+b");
    if (f == nullptr) {
        DLOGE("%s error: %d: %04x,%02x,%06x open keydatafile error", __func__, __LINE__, ADDR_LOG_ARGS(addr));
        return;
    }
    // The in-use byte is set in the caller's record as well, but the address is replaced only in
    // the copy.
    record->inUse = 1;
    ScDbRecord out = *record;
    deviceAddrCopy(&out.addr, addr);

    // One scan: the record of this address wins, then the first free slot,
    // else the end of the last whole record (a torn tail is overwritten so
    // the file stays on the record grid).
    data_fseek(f, (long)SC_DB_HEADER_SIZE, 0);
    // With slots A, free, B, writing B stops at index 2 and overwrites it, while writing C runs to
    // the end and takes free slot 1. With A, B and no gap, C gets index 2, at offset 182.
    ScDbRecord rec;
    uint32_t index = 0;
    int32_t same = -1;
    int32_t freeSlot = -1;
    while (readRecord(f, &rec)) {
        if (deviceAddrEqual(&rec.addr, addr)) {
            same = (int32_t)index;
            break;
        }
        // A free slot does not end the scan: the address may sit further on, and filling the gap
        // at once would then leave two records for it.
        if (freeSlot < 0 && deviceAddrIsZero(&rec.addr))
            freeSlot = (int32_t)index;
        index++;
    }
    uint32_t target = same >= 0 ? (uint32_t)same : freeSlot >= 0 ? (uint32_t)freeSlot : index;
    if (!writeRecord(f, target, &out)) {
        DLOGE("%s error: %d: %04x,%02x,%06x write keydatafile error", __func__, __LINE__, ADDR_LOG_ARGS(addr));
        data_fclose(f);
        return;
    }
    logRecord(__func__, __LINE__, &out);
    data_fflush(f);
    data_fclose(f);
}

void scDbRemove(const BdAddr *addr)
{
    if (deviceAddrIsZero(addr))
        return;
    // Mode "r+b" does not create a missing file, so a removal cannot leave an empty one behind.
    FILE *f = data_fopen(SC_DB_FILE_NAME, "r+b");
    if (f == nullptr) {
        DLOGE("%s error: %d: %04x,%02x,%06x open keydatafile error", __func__, __LINE__, ADDR_LOG_ARGS(addr));
        return;
    }
    if (!headerOk(f)) {
        data_fclose(f);
        return;
    }
    ScDbRecord rec;
    uint32_t index = 0;
    while (readRecord(f, &rec)) {
        if (deviceAddrEqual(&rec.addr, addr)) {
            // The slot is zeroed in place, so later records keep their offsets and scDbWrite can
            // fill the gap again.
            writeRecord(f, index, nullptr);
            logRecord(__func__, __LINE__, &rec);
            break;
        }
        index++;
    }
    data_fflush(f);
    data_fclose(f);
}

static void cursorClose()
{
    // Clearing the pointer makes a second close harmless and tells scDbReadNext that no walk is
    // open.
    if (g_scDbCursor != nullptr) {
        data_fclose(g_scDbCursor);
        g_scDbCursor = nullptr;
    }
}

// Next record with an address, from the cursor; closes it at the end.
static int cursorNextValid(const char *fn, ScDbRecord *out)
{
    ScDbRecord rec;
    while (readRecord(g_scDbCursor, &rec)) {
        if (!deviceAddrIsZero(&rec.addr)) {
            logRecord(fn, __LINE__, &rec);
            *out = rec;
            return 1;
        }
    }
    // The ordinary end of a walk also lands here, so this line does not by itself mean a damaged
    // file.
    DLOGE("%s error: %d: %04x,%02x,%06x no valid device", fn, __LINE__, ADDR_LOG_ARGS(&kNoAddr));
    cursorClose();
    return 0;
}

static int cursorOpen(const char *fn)
{
    // An earlier walk is dropped first; otherwise its stream would leak when the pointer is
    // replaced.
    cursorClose();
    g_scDbCursor = data_fopen(SC_DB_FILE_NAME, "rb");
    if (g_scDbCursor == nullptr) {
        DLOGE("%s error: %d: %04x,%02x,%06x open keydatafile error", fn, __LINE__, ADDR_LOG_ARGS(&kNoAddr));
        return 0;
    }
    if (!headerOk(g_scDbCursor)) {
        DLOGE("%s error: %d: %04x,%02x,%06x versionNumber != SC_DB_FILE_VERSION", fn, __LINE__,
              ADDR_LOG_ARGS(&kNoAddr));
        cursorClose();
        return 0;
    }
    return 1;
}

int scDbReadFirst(ScDbRecord *out)
{
    if (!cursorOpen(__func__))
        return 0;
    return cursorNextValid(__func__, out);
}

int scDbReadNext(ScDbRecord *out)
{
    // A loop must stop at the first 0, because that call closed the cursor and one more would
    // begin again at slot 0.
    if (g_scDbCursor == nullptr && !cursorOpen(__func__))
        return 0;
    return cursorNextValid(__func__, out);
}
