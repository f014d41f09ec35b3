// HCI event decoder. Fixed events are described by a format walked over
// the wire bytes; events with lists or long values have decoders of their
// own. Every length and count is checked against the bytes received.
#include "stack/hci/hci_event_decoder.h"

#include <cstdlib>
#include <cstring>

#include "apps/hfp_app.h"
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/le_bytes.h"

namespace {

// Turns the wire bytes of an HCI event into a host record laid out like a C struct, with long
// values and lists in separately allocated blocks. hciDecodeEvent checks the lengths, looks up the
// event's format and either lets decode_fixed walk it or calls decode_special for events marked
// '*'. Command Complete goes one level deeper: decode_return picks a second format by opcode for
// the return parameters. The event code stored in the record, and for Command Complete its opcode,
// later tell hciFreeEvent which blocks hang off it, so neither may be changed before the record is
// freed.
constexpr uint8_t EV_INQUIRY_RESULT = 0x02;
constexpr uint8_t EV_REMOTE_NAME = 0x07;
constexpr uint8_t EV_COMMAND_COMPLETE = 0x0E;
constexpr uint8_t EV_COMMAND_STATUS = 0x0F;
constexpr uint8_t EV_NUM_COMPLETED = 0x13;
constexpr uint8_t EV_RETURN_LINK_KEYS = 0x15;
constexpr uint8_t EV_INQUIRY_RESULT_RSSI = 0x22;
constexpr uint8_t EV_EXT_INQUIRY_RESULT = 0x2F;

constexpr uint16_t OP_READ_LOCAL_NAME = 0x0C14;
constexpr uint16_t OP_READ_IAC_LAP = 0x0C39;

// Bytes per entry on the wire. Both inquiry result forms take 14: the plain one has a page scan
// mode byte where the RSSI form has none, and the RSSI form ends with a signal strength byte
// instead.
constexpr uint32_t INQ_RESPONSE_WIRE = 14;
constexpr uint32_t NOCP_WIRE = 4;
constexpr uint32_t KEY_WIRE = 22;
constexpr uint32_t LAP_WIRE = 3;
constexpr uint32_t EIR_FIXED_WIRE = 15; // responses count, address ... RSSI

// Formats: b u8, h u16, w u32, c u32 from 3 bytes, a BdAddr, f 8 bytes,
// k 16 bytes, m 10 bytes. '*' marks an event with its own decoder.
struct EventDesc {
    // The fields of a fixed format start right behind the two header bytes, and the record struct
    // must have the same order and alignment.
    uint8_t code;
    const char *format;
};

// An event code that is not listed here is dropped by hciDecodeEvent without a log line.
const EventDesc EVENT_TABLE[] = {
    {0x01, "b"},         {0x02, "*"},       {0x03, "bhabb"},     {0x04, "acb"},     {0x05, "bhb"},
    {0x06, "bh"},        {0x07, "*"},       {0x08, "bhb"},       {0x09, "bh"},      {0x0A, "bhb"},
    {0x0B, "bhf"},       {0x0C, "bhbhh"},   {0x0D, "bhbbwwww"},  {0x0E, "*"},       {0x0F, "bbh"},
    {0x10, "b"},         {0x11, "h"},       {0x12, "bab"},       {0x13, "*"},       {0x14, "bhbh"},
    {0x15, "*"},         {0x16, "a"},       {0x17, "a"},         {0x18, "akb"},     {0x1A, "b"},
    {0x1B, "hb"},        {0x1C, "bhh"},     {0x1D, "bhh"},       {0x1E, "h"},       {0x1F, "ab"},
    {0x20, "ab"},        {0x21, "bhbbbwwww"}, {0x22, "*"},       {0x23, "bhbbf"},   {0x2C, "bhabbbhhb"},
    {0x2D, "bhbbhh"},    {0x2E, "bhhhhh"},  {0x2F, "*"},         {0x30, "bh"},      {0x31, "a"},
    {0x32, "abbb"},      {0x33, "aw"},      {0x34, "a"},         {0x35, "a"},       {0x36, "ba"},
    {0x38, "hh"},        {0x39, "h"},       {0x3B, "aw"},        {0x3C, "ab"},      {0x3D, "af"},
};

// The formats cover what follows the status byte, which decode_command_complete takes out first.
struct ReturnDesc {
    uint16_t opcode;
    const char *format;
};

const ReturnDesc RETURN_TABLE[] = {
    {0x0408, "a"},   {0x040B, "a"},   {0x041A, "a"},    {0x0420, "hbw"}, {0x0809, "hb"},  {0x080D, "h"},
    {0x080E, "h"},   {0x0C11, "b"},   {0x0C12, "h"},    {0x0C14, "*"},   {0x0C19, "b"},   {0x0C23, "c"},
    {0x0C28, "h"},   {0x0C2D, "hb"},  {0x0C36, "hh"},   {0x0C37, "h"},   {0x0C38, "b"},   {0x0C39, "*"},
    {0x0C42, "b"},   {0x0C44, "b"},   {0x0C46, "b"},    {0x0C48, "b"},   {0x0C57, "kk"},  {0x1001, "bhbhh"},
    {0x1003, "f"},   {0x1004, "bbf"}, {0x1005, "hbhh"}, {0x1009, "a"},   {0x1401, "hh"},  {0x1403, "hb"},
    {0x1405, "hb"},  {0x1406, "hbm"}, {0x1407, "hwh"},
};

uint32_t align_up(uint32_t off, uint32_t a) { return (off + a - 1) & ~(a - 1); }

// A list's entry count as the controller gave it (first byte), cut to the
// whole entries that arrived behind it and to what the record can hold.
uint32_t bounded_count(const uint8_t *p, uint32_t len, uint32_t wire, uint32_t max)
{
    // Needs len of at least 1, or len - 1 would wrap; callers check this. With a stated count of
    // 5, 31 bytes and 14 per entry, (31 - 1) / 14 gives 2 whole entries, so the count becomes 2.
    uint32_t count = p[0];
    uint32_t fit = (len - 1) / wire;
    if (count > fit)
        count = fit;
    return count > max ? max : count;
}

// How one format letter is stored: bytes on the wire, bytes in the record and alignment in the
// record. They differ for 'c', which takes 3 bytes on the wire but a 4-byte integer in memory.
struct FieldShape {
    uint32_t wire;
    uint32_t mem;
    uint32_t align;
};

FieldShape shape_of(char f)
{
    switch (f) {
    case 'b': return {1, 1, 1};
    case 'h': return {2, 2, 2};
    case 'w': return {4, 4, 4};
    case 'c': return {3, 4, 4};
    case 'a': return {6, sizeof(BdAddr), alignof(BdAddr)};
    case 'f': return {8, 8, 1};
    case 'k': return {16, 16, 1};
    case 'm': return {10, 10, 1};
    // An unknown letter takes no space on either side; the alignment of 1 keeps align_up's mask
    // valid.
    default: return {0, 0, 1};
    }
}

uint32_t format_wire_size(const char *fmt)
{
    uint32_t n = 0;
    for (const char *f = fmt; *f; f++)
        n += shape_of(*f).wire;
    return n;
}

// The strictest alignment among the fields, which is what a C struct would take as its own.
uint32_t format_align(const char *fmt, uint32_t base)
{
    uint32_t a = base;
    for (const char *f = fmt; *f; f++)
        if (shape_of(*f).align > a)
            a = shape_of(*f).align;
    return a;
}

// Puts the 6 little-endian address bytes together: LAP from the first three, then UAP, then NAP.
BdAddr get_addr(const uint8_t *p)
{
    BdAddr a;
    a.lap = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
    a.uap = p[3];
    a.nap = (uint16_t)(p[4] | (p[5] << 8));
    return a;
}

// Writes the fields of `fmt` from wire bytes into rec starting at `off`;
// the caller has checked that the wire bytes are there.
void decode_format(const char *fmt, const uint8_t *wire, uint8_t *rec, uint32_t off)
{
    for (const char *f = fmt; *f; f++) {
        FieldShape s = shape_of(*f);
        // Padding exists only in the record, so off is aligned while the wire pointer simply moves
        // on by the field's wire size.
        off = align_up(off, s.align);
        switch (*f) {
        case 'b':
            rec[off] = wire[0];
            break;
        case 'h': {
            uint16_t v = get16(wire);
            memcpy(rec + off, &v, 2);
            break;
        }
        case 'w':
        case 'c': {
            uint32_t v = 0;
            for (uint32_t i = 0; i < s.wire; i++)
                v |= (uint32_t)wire[i] << (8 * i);
            memcpy(rec + off, &v, 4);
            break;
        }
        case 'a': {
            BdAddr a = get_addr(wire);
            memcpy(rec + off, &a, sizeof(a));
            break;
        }
        // Byte arrays have no byte order to change and are copied as they are.
        default:
            memcpy(rec + off, wire, s.mem);
            break;
        }
        wire += s.wire;
        off += s.mem;
    }
}

// Record of a fixed-format event or return record, or null when the wire
// bytes do not hold every field.
void *decode_fixed(const char *fmt, const uint8_t *wire, uint32_t avail, uint32_t start)
{
    // Only a shortfall is refused; extra bytes behind the last known field are ignored.
    if (format_wire_size(fmt) > avail)
        return nullptr;
    // The end is rounded up as a struct's size would be. For "bhb" behind the 2-byte header, the
    // fields lie at 2, 4 and 6 and end at 7, so 8 bytes are allocated.
    uint32_t size = align_up(hciFormatMemSize(fmt, start), format_align(fmt, 1));
    uint8_t *rec = static_cast<uint8_t *>(sched_zalloc(size ? size : 1));
    decode_format(fmt, wire, rec, start);
    return rec;
}

// Up to `maxBlocks` zero-padded 32-byte blocks holding n bytes.
void fill_blocks(uint8_t **blocks, uint32_t maxBlocks, const uint8_t *src, uint32_t n)
{
    // For n = 40 the first block is full and the second holds 8 bytes followed by zeros. Blocks
    // that are not needed stay null, and bytes beyond maxBlocks are dropped.
    for (uint32_t b = 0; b < maxBlocks && b * HCI_EV_BLOCK_LEN < n; b++) {
        blocks[b] = static_cast<uint8_t *>(sched_zalloc(HCI_EV_BLOCK_LEN));
        uint32_t chunk = n - b * HCI_EV_BLOCK_LEN;
        if (chunk > HCI_EV_BLOCK_LEN)
            chunk = HCI_EV_BLOCK_LEN;
        memcpy(blocks[b], src + b * HCI_EV_BLOCK_LEN, chunk);
    }
}

void *decode_inquiry(uint8_t code, const uint8_t *p, uint32_t len)
{
    if (len < 1)
        return nullptr;
    // The cut count is also what the record reports, so readers never meet an entry that was not
    // received.
    uint32_t count = bounded_count(p, len, INQ_RESPONSE_WIRE, HCI_INQ_BLOCK_ENTRIES * HCI_INQ_BLOCKS);
    HciEvInquiryResult *r = static_cast<HciEvInquiryResult *>(sched_zalloc(sizeof(HciEvInquiryResult)));
    r->count = (uint8_t)count;
    const uint8_t *q = p + 1;
    for (uint32_t i = 0; i < count; i++, q += INQ_RESPONSE_WIRE) {
        uint32_t b = i / HCI_INQ_BLOCK_ENTRIES;
        // A block is allocated when its first entry comes up. This relies on the record being
        // zeroed, so that unused slots are null.
        if (!r->blocks[b])
            r->blocks[b] = static_cast<HciInquiryResponse *>(
                sched_zalloc(HCI_INQ_BLOCK_ENTRIES * sizeof(HciInquiryResponse)));
        HciInquiryResponse &e = r->blocks[b][i % HCI_INQ_BLOCK_ENTRIES];
        e.addr = get_addr(q);
        e.pageScanRepMode = q[6];
        e.pageScanPeriodMode = q[7];
        // The two forms part ways after byte 7: the plain result has the extra mode byte at 8,
        // which puts the class at 9 and the clock offset at 12, one byte later than in the RSSI
        // form.
        if (code == EV_INQUIRY_RESULT) {
            e.pageScanMode = q[8];
            e.cod = (uint32_t)q[9] | ((uint32_t)q[10] << 8) | ((uint32_t)q[11] << 16);
            e.clockOffset = get16(q + 12);
        } else {
            e.cod = (uint32_t)q[8] | ((uint32_t)q[9] << 8) | ((uint32_t)q[10] << 16);
            e.clockOffset = get16(q + 11);
            e.rssi = (int8_t)q[13];
        }
    }
    return r;
}

void *decode_remote_name(const uint8_t *p, uint32_t len)
{
    // One status byte and six address bytes must be there; the name behind them may be empty,
    // which leaves all blocks null.
    if (len < 7)
        return nullptr;
    HciEvRemoteNameComplete *r =
        static_cast<HciEvRemoteNameComplete *>(sched_zalloc(sizeof(HciEvRemoteNameComplete)));
    r->status = p[0];
    r->addr = get_addr(p + 1);
    fill_blocks(r->name, HCI_EV_NAME_BLOCKS, p + 7, len - 7);
    return r;
}

// Decodes the return parameters behind the status. Null means that the opcode has no entry in
// RETURN_TABLE or that the bytes are too few, and Command Complete is still delivered then, so its
// readers must test ret.
void *decode_return(uint16_t opcode, const uint8_t *p, uint32_t avail)
{
    const char *fmt = hciReturnFormat(opcode);
    if (!fmt)
        return nullptr;
    // The name has no minimum length: whatever arrived is put into blocks.
    if (opcode == OP_READ_LOCAL_NAME) {
        HciRetLocalName *r = static_cast<HciRetLocalName *>(sched_zalloc(sizeof(HciRetLocalName)));
        fill_blocks(r->name, HCI_EV_NAME_BLOCKS, p, avail);
        return r;
    }
    if (opcode == OP_READ_IAC_LAP) {
        if (avail < 1)
            return nullptr;
        uint32_t count = bounded_count(p, avail, LAP_WIRE, HCI_EV_IAC_BLOCKS * HCI_EV_LIST_ENTRIES);
        HciRetIacLap *r = static_cast<HciRetIacLap *>(sched_zalloc(sizeof(HciRetIacLap)));
        r->count = (uint8_t)count;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t b = i / HCI_EV_LIST_ENTRIES;
            if (!r->blocks[b])
                r->blocks[b] = static_cast<uint32_t *>(sched_zalloc(HCI_EV_LIST_ENTRIES * sizeof(uint32_t)));
            // Entries start behind the count byte and are 3 bytes apart, so entry 2 begins at p +
            // 7.
            const uint8_t *q = p + 1 + i * LAP_WIRE;
            r->blocks[b][i % HCI_EV_LIST_ENTRIES] = (uint32_t)q[0] | ((uint32_t)q[1] << 8) | ((uint32_t)q[2] << 16);
        }
        return r;
    }
    // The return record has no event header, so its first field lies at offset 0.
    void *r = decode_fixed(fmt, p, avail, 0);
    if (!r)
        DLOGE("%s error: return parameters of 0x%04x shorter than expected (%u)\n", "hciDecodeEvent", opcode,
              (unsigned)avail);
    return r;
}

void *decode_command_complete(const uint8_t *p, uint32_t len)
{
    // The packet count and the 2-byte opcode are the minimum. When nothing follows them, status
    // stays 0 and ret stays null.
    if (len < 3)
        return nullptr;
    HciEvCommandComplete *r = static_cast<HciEvCommandComplete *>(sched_zalloc(sizeof(HciEvCommandComplete)));
    r->numPackets = p[0];
    r->opcode = get16(p + 1);
    if (len >= 4) {
        r->status = p[3];
        r->ret = decode_return(r->opcode, p + 4, len - 4);
    }
    return r;
}

void *decode_completed_packets(const uint8_t *p, uint32_t len)
{
    if (len < 1)
        return nullptr;
    uint32_t count = bounded_count(p, len, NOCP_WIRE, HCI_EV_NOCP_BLOCKS * HCI_EV_LIST_ENTRIES);
    HciEvNumCompletedPkts *r = static_cast<HciEvNumCompletedPkts *>(sched_zalloc(sizeof(HciEvNumCompletedPkts)));
    r->count = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t b = i / HCI_EV_LIST_ENTRIES;
        if (!r->blocks[b])
            r->blocks[b] =
                static_cast<HciEvCompletedPair *>(sched_zalloc(HCI_EV_LIST_ENTRIES * sizeof(HciEvCompletedPair)));
        const uint8_t *q = p + 1 + i * NOCP_WIRE;
        r->blocks[b][i % HCI_EV_LIST_ENTRIES] = {get16(q), get16(q + 2)};
    }
    return r;
}

void *decode_return_keys(const uint8_t *p, uint32_t len)
{
    if (len < 1)
        return nullptr;
    // The count is limited to the pointer slots in the record, since each key gets an allocation
    // of its own.
    uint32_t count = bounded_count(p, len, KEY_WIRE, HCI_RETURN_KEYS_MAX);
    HciEvReturnLinkKeys *r = static_cast<HciEvReturnLinkKeys *>(sched_zalloc(sizeof(HciEvReturnLinkKeys)));
    r->count = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *q = p + 1 + i * KEY_WIRE;
        r->keys[i] = static_cast<HciEvKeyRecord *>(sched_zalloc(sizeof(HciEvKeyRecord)));
        r->keys[i]->addr = get_addr(q);
        memcpy(r->keys[i]->key, q + 6, 16);
    }
    return r;
}

void *decode_ext_inquiry(const uint8_t *p, uint32_t len)
{
    // Checked before the allocation, as in the other decoders, so a null return leaves nothing to
    // free.
    if (len < EIR_FIXED_WIRE)
        return nullptr;
    HciEvExtInquiryResult *r = static_cast<HciEvExtInquiryResult *>(sched_zalloc(sizeof(HciEvExtInquiryResult)));
    const uint8_t *q = p + 1; // past the number of responses (always one)
    r->addr = get_addr(q);
    r->pageScanRepMode = q[6];
    r->reserved = q[7];
    r->cod = (uint32_t)q[8] | ((uint32_t)q[9] << 8) | ((uint32_t)q[10] << 16);
    r->clockOffset = get16(q + 11);
    r->rssi = (int8_t)q[13];
    const uint8_t *eir = p + EIR_FIXED_WIRE;
    uint32_t avail = len - EIR_FIXED_WIRE;
    // The event can bring more bytes than an inquiry response may have, so the rest is cut before
    // the structures are walked.
    if (avail > HCI_EIR_LEN)
        avail = HCI_EIR_LEN;
    // Cut at the last significant structure: a zero length byte ends the
    // data, and a structure running past the data is not kept.
    uint32_t pos = 0;
    while (pos < avail) {
        uint32_t l = eir[pos];
        // A length byte counts what follows it. With 8 bytes available, a structure of length 2
        // moves pos to 3; a length of 5 there would end at 9, so the walk stops and 3 bytes are
        // kept.
        if (l == 0 || pos + 1 + l > avail)
            break;
        pos += 1 + l;
    }
    fill_blocks(r->eir, HCI_EV_NAME_BLOCKS, eir, pos);
    return r;
}

// Status 0x0B (ACL connection already exists) without a hands-free link
// means the controller holds a link the stack does not know: start afresh.
void command_status_rule(const HciEvCommandStatus *ev)
{
    // exit ends the whole process, so in this case hciDecodeEvent does not return and the event is
    // not posted.
    if (ev->status == HCI_STATUS_ACL_EXISTS && hfp_IsConnected() != 1) {
        DLOGE("%s error: because cur hfp is disconnect, recive acl exist. so abort", "ConvertHciEvCommandStatus");
        exit(0);
    }
}

// Every code marked '*' in EVENT_TABLE needs a case here; otherwise the event counts as
// undecodable and is dropped.
void *decode_special(uint8_t code, const uint8_t *p, uint32_t len)
{
    switch (code) {
    case EV_INQUIRY_RESULT:
    case EV_INQUIRY_RESULT_RSSI:
        return decode_inquiry(code, p, len);
    case EV_REMOTE_NAME:
        return decode_remote_name(p, len);
    case EV_COMMAND_COMPLETE:
        return decode_command_complete(p, len);
    case EV_NUM_COMPLETED:
        return decode_completed_packets(p, len);
    case EV_RETURN_LINK_KEYS:
        return decode_return_keys(p, len);
    case EV_EXT_INQUIRY_RESULT:
        return decode_ext_inquiry(p, len);
    default:
        return nullptr;
    }
}

// ret is an untyped pointer, so the opcode decides whether blocks must be freed before the record
// itself. All other return records are a single allocation.
void free_ret(uint16_t opcode, void *ret)
{
    if (!ret)
        return;
    if (opcode == OP_READ_LOCAL_NAME) {
        HciRetLocalName *r = static_cast<HciRetLocalName *>(ret);
        for (uint8_t *b : r->name)
            if (b)
                pfree(b);
    } else if (opcode == OP_READ_IAC_LAP) {
        HciRetIacLap *r = static_cast<HciRetIacLap *>(ret);
        for (uint32_t *b : r->blocks)
            if (b)
                pfree(b);
    }
    pfree(ret);
}

} // namespace

// Returns the format of an event, "*" for one with its own decoder, or null for an unknown code.
const char *hciEventFormat(uint8_t code)
{
    for (const EventDesc &d : EVENT_TABLE)
        if (d.code == code)
            return d.format;
    return nullptr;
}

const char *hciReturnFormat(uint16_t opcode)
{
    for (const ReturnDesc &d : RETURN_TABLE)
        if (d.opcode == opcode)
            return d.format;
    return nullptr;
}

// Offset just behind the last field, with the padding between fields but none at the end: "bhb"
// from offset 2 gives 7. decode_fixed adds the tail padding.
uint32_t hciFormatMemSize(const char *format, uint32_t start)
{
    uint32_t off = start;
    for (const char *f = format; *f; f++) {
        FieldShape s = shape_of(*f);
        off = align_up(off, s.align) + s.mem;
    }
    return off;
}

void *hciDecodeEvent(const uint8_t *evt, uint32_t len)
{
    if (len < HCI_EVT_HDR_LEN)
        return nullptr;
    uint8_t code = evt[0];
    uint32_t plen = evt[1];
    // The stated parameter length must lie within the bytes received. From here on plen is the
    // limit, so trailing bytes never reach a decoder.
    if (plen + HCI_EVT_HDR_LEN > len)
        return nullptr;
    const char *fmt = hciEventFormat(code);
    if (!fmt)
        return nullptr;
    const uint8_t *p = evt + HCI_EVT_HDR_LEN;
    void *rec = fmt[0] == '*' ? decode_special(code, p, plen) : decode_fixed(fmt, p, plen, HCI_EVT_HDR_LEN);
    if (!rec) {
        DLOGE("%s error: event 0x%02x with %u parameter bytes dropped\n", __func__, code, (unsigned)plen);
        return nullptr;
    }
    // The decoders leave the header to this place, which works because every event record begins
    // with HciEvHeader. Until code is set, hciFreeEvent could not tell what to release.
    HciEvHeader *h = static_cast<HciEvHeader *>(rec);
    h->code = code;
    h->len = (uint8_t)plen;
    // Runs once the record is complete, as the rule reads its decoded status.
    if (code == EV_COMMAND_STATUS)
        command_status_rule(static_cast<HciEvCommandStatus *>(rec));
    return rec;
}

// Releases a record from hciDecodeEvent together with its blocks; null is accepted. Whoever holds
// the record last has to call it, because freeing the record alone would leak the blocks.
void hciFreeEvent(void *record)
{
    if (!record)
        return;
    uint8_t code = static_cast<HciEvHeader *>(record)->code;
    switch (code) {
    case EV_INQUIRY_RESULT:
    case EV_INQUIRY_RESULT_RSSI:
        for (HciInquiryResponse *b : static_cast<HciEvInquiryResult *>(record)->blocks)
            if (b)
                pfree(b);
        break;
    case EV_REMOTE_NAME:
        for (uint8_t *b : static_cast<HciEvRemoteNameComplete *>(record)->name)
            if (b)
                pfree(b);
        break;
    case EV_COMMAND_COMPLETE: {
        HciEvCommandComplete *r = static_cast<HciEvCommandComplete *>(record);
        // Must come before the record is freed, since both the opcode and the pointer are read
        // from it.
        free_ret(r->opcode, r->ret);
        break;
    }
    case EV_NUM_COMPLETED:
        for (HciEvCompletedPair *b : static_cast<HciEvNumCompletedPkts *>(record)->blocks)
            if (b)
                pfree(b);
        break;
    case EV_RETURN_LINK_KEYS:
        for (HciEvKeyRecord *k : static_cast<HciEvReturnLinkKeys *>(record)->keys)
            if (k)
                pfree(k);
        break;
    case EV_EXT_INQUIRY_RESULT:
        for (uint8_t *b : static_cast<HciEvExtInquiryResult *>(record)->eir)
            if (b)
                pfree(b);
        break;
    // Records of fixed-format events have no blocks, so only the record itself is freed.
    default:
        break;
    }
    pfree(record);
}
