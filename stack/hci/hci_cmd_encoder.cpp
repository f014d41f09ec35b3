// HCI command encoder: walks the command's parameter format over the
// primitive (host integers at their natural alignment) and writes the wire
// form; the commands with lists and long values have encoders of their own.
#include "stack/hci/hci_cmd_encoder.h"

#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"

namespace {

// Turns a host-side command primitive into the bytes of an HCI command packet: opcode, length,
// then parameters, all little-endian. hciEncodeCommand looks the opcode up in the command table
// and, by the format found there, either lets encode_format walk the primitive or hands it to
// encode_special, which picks an encoder by opcode. Those encoders return the number of parameter
// bytes, or -1 to refuse, and the ones with hanging blocks free them after copying, so a primitive
// with such blocks can be encoded only once. hciSetParamLength works out the length beforehand
// without touching the blocks.
constexpr uint16_t OP_SET_EVENT_FILTER = 0x0C05;
constexpr uint16_t OP_WRITE_STORED_LINK_KEY = 0x0C11;
constexpr uint16_t OP_WRITE_LOCAL_NAME = 0x0C13;
constexpr uint16_t OP_HOST_NUM_COMPLETED = 0x0C35;
constexpr uint16_t OP_WRITE_IAC_LAP = 0x0C3A;
constexpr uint16_t OP_WRITE_EIR = 0x0C52;

// Bytes one list entry takes on the wire: 6 of address plus 16 of key, two 16-bit values, and a
// 3-byte LAP. The fit check, the encoders' stepping and hciSetParamLength all use these, so they
// must change together.
constexpr uint32_t STORED_KEY_WIRE = 22;
constexpr uint32_t COMPLETED_WIRE = 4;
constexpr uint32_t LAP_WIRE = 3;

// Rounds up to a multiple of a, which must be a power of two for the mask to work: offset 5 with
// alignment 4 gives 8, and 8 stays 8.
uint32_t align_up(uint32_t off, uint32_t a) { return (off + a - 1) & ~(a - 1); }

// Writes the 6 wire bytes of an address, lowest byte first: 3 of LAP, 1 of UAP, 2 of NAP. The top
// byte of the 32-bit lap field is not sent.
void put_addr(uint8_t *out, const BdAddr &a)
{
    out[0] = (uint8_t)a.lap;
    out[1] = (uint8_t)(a.lap >> 8);
    out[2] = (uint8_t)(a.lap >> 16);
    out[3] = a.uap;
    out[4] = (uint8_t)a.nap;
    out[5] = (uint8_t)(a.nap >> 8);
}

void put16(uint8_t *out, uint16_t v)
{
    out[0] = (uint8_t)v;
    out[1] = (uint8_t)(v >> 8);
}

// Fixed-format parameters; returns the wire bytes written.
uint32_t encode_format(const uint8_t *prim, const char *fmt, uint8_t *out)
{
    // off moves through the primitive, padding included, while n counts packed wire bytes. For
    // "hbhh" the fields are read at offsets 4, 6, 8 and 10, and 7 bytes are written. The format
    // must match the primitive's struct layout exactly, since nothing here checks the offsets.
    uint32_t off = sizeof(HciCmdHeader);
    uint32_t n = 0;
    for (const char *f = fmt; *f; f++) {
        switch (*f) {
        case 'b':
            out[n++] = prim[off];
            off += 1;
            break;
        case 'h': {
            off = align_up(off, 2);
            uint16_t v;
            memcpy(&v, prim + off, 2);
            put16(out + n, v);
            n += 2;
            off += 2;
            break;
        }
        // Both letters read a 32-bit host value; 'c' sends just the low 3 bytes but still steps 4
        // bytes through the primitive.
        case 'w':
        case 'c': {
            off = align_up(off, 4);
            uint32_t v;
            memcpy(&v, prim + off, 4);
            uint32_t bytes = *f == 'w' ? 4 : 3;
            for (uint32_t i = 0; i < bytes; i++)
                out[n++] = (uint8_t)(v >> (8 * i));
            off += 4;
            break;
        }
        case 'a': {
            off = align_up(off, 4);
            BdAddr a;
            memcpy(&a, prim + off, sizeof(a));
            put_addr(out + n, a);
            n += 6;
            off += sizeof(BdAddr);
            break;
        }
        // The whole handle place is stepped over although only its 2-byte handle is sent, so the
        // fields after it are read from the right offset.
        case 'H': {
            HciLinkPlace p;
            off = align_up(off, alignof(HciLinkPlace));
            memcpy(&p, prim + off, sizeof(p));
            put16(out + n, p.handle);
            n += 2;
            off += sizeof(HciLinkPlace);
            break;
        }
        case 'k':
            memcpy(out + n, prim + off, 16);
            n += 16;
            off += 16;
            break;
        case 'm':
            memcpy(out + n, prim + off, 10);
            n += 10;
            off += 10;
            break;
        default:
            break;
        }
    }
    return n;
}

// Parameter bytes of an event filter, or -1 for a combination that is not encoded. Type 1 with
// condition 1 or 2 takes 8: two selector bytes plus either class and mask (3 + 3) or an address
// (6). Type 2 adds one auto-accept byte, giving 9.
int filter_length(uint8_t type, uint8_t cond)
{
    switch (type) {
    case 0:
        return 1;
    case 1:
        return cond == 0 ? 2 : (cond <= 2 ? 8 : -1);
    case 2:
        return cond == 0 ? 3 : (cond <= 2 ? 9 : -1);
    default:
        return -1;
    }
}

int encode_event_filter(const HciSetEventFilterPrim *p, uint8_t *out)
{
    // Checking the combination first means the branches below see only filter types 0 to 2 and
    // conditions 0 to 2, and a refused filter writes nothing.
    int len = filter_length(p->filterType, p->conditionType);
    if (len < 0) {
        DLOGE("%s error: event filter type %u condition %u refused\n", "hciEncodeCommand", p->filterType,
              p->conditionType);
        return -1;
    }
    uint8_t *q = out;
    *q++ = p->filterType;
    // Filter type 0 is sent as its type byte alone, without a condition type.
    if (p->filterType == 0)
        return len;
    *q++ = p->conditionType;
    if (p->conditionType == 1) {
        HciFilterClass c;
        memcpy(&c, p->condition, sizeof(c));
        for (int i = 0; i < 3; i++)
            *q++ = (uint8_t)(c.cod >> (8 * i));
        for (int i = 0; i < 3; i++)
            *q++ = (uint8_t)(c.mask >> (8 * i));
        if (p->filterType == 2)
            *q++ = c.autoAccept;
    } else if (p->conditionType == 2) {
        HciFilterAddr a;
        memcpy(&a, p->condition, sizeof(a));
        put_addr(q, a.addr);
        q += 6;
        if (p->filterType == 2)
            *q++ = a.autoAccept;
    } else if (p->filterType == 2) {
        *q++ = p->condition[0];
    }
    return (int)(q - out);
}

int encode_local_name(HciWriteLocalNamePrim *p, uint8_t *out)
{
    uint32_t n = 0;
    bool ended = false;
    // Stops at the first zero byte, at a null block or at 248 bytes, whichever comes first. The
    // name "abc" gives 4 bytes with its zero; a name that fills all 248 goes out without a
    // terminator.
    for (int b = 0; b < HCI_NAME_BLOCKS && !ended && n < HCI_NAME_MAX; b++) {
        if (!p->name[b])
            break;
        for (int i = 0; i < HCI_NAME_BLOCK_LEN && n < HCI_NAME_MAX; i++) {
            out[n++] = p->name[b][i];
            if (p->name[b][i] == 0) {
                ended = true;
                break;
            }
        }
    }
    // Frees every block, also those behind the end of the name, and clears the pointers so that a
    // later cleanup of the primitive cannot free them again.
    for (int b = 0; b < HCI_NAME_BLOCKS; b++) {
        if (p->name[b])
            pfree(p->name[b]);
        p->name[b] = nullptr;
    }
    return (int)n;
}

int encode_eir(HciWriteEirPrim *p, uint8_t *out)
{
    out[0] = p->fecRequired;
    // The parameter block has a fixed size, so the space behind the supplied data must be zeroed
    // before the copy.
    memset(out + 1, 0, HCI_EIR_DATA_LEN);
    uint32_t n = 0;
    for (int b = 0; b < HCI_EIR_BLOCKS && p->data[b]; b++) {
        // Eight blocks of 32 could hold 256 bytes, so the last one is cut: after seven blocks n is
        // 224 and only 16 bytes are taken.
        uint32_t chunk = HCI_EIR_DATA_LEN - n < HCI_NAME_BLOCK_LEN ? HCI_EIR_DATA_LEN - n : HCI_NAME_BLOCK_LEN;
        memcpy(out + 1 + n, p->data[b], chunk);
        n += chunk;
    }
    for (int b = 0; b < HCI_EIR_BLOCKS; b++) {
        if (p->data[b])
            pfree(p->data[b]);
        p->data[b] = nullptr;
    }
    return 1 + HCI_EIR_DATA_LEN;
}

// Counted lists: refused (nothing freed) when the count does not fit the
// length byte or the blocks the primitive can hold, or a block is missing.
bool list_fits(const char *what, uint32_t count, uint32_t wire, uint32_t capacity)
{
    // The leading 1 is the count byte. For LAPs, 84 entries make 253 bytes and pass, while 85 make
    // 256 and are refused although the blocks could hold 96.
    if (1 + count * wire > HCI_CMD_MAX_PARAMS || count > capacity) {
        DLOGE("%s error: %s count %u does not fit\n", "hciEncodeCommand", what, (unsigned)count);
        return false;
    }
    return true;
}

// The blocks a list of `count` entries uses must all be there.
template <typename T> bool list_blocks_present(T *const *blocks, uint32_t count)
{
    // The division rounds up: 16 entries need one block and 17 need two. A count of 0 needs none,
    // so null pointers are then accepted.
    for (uint32_t b = 0; b < (count + HCI_LIST_BLOCK_ENTRIES - 1) / HCI_LIST_BLOCK_ENTRIES; b++)
        if (!blocks[b])
            return false;
    return true;
}

// An encoded primitive's list blocks belong to the encoder once copied out.
template <typename T> void free_list_blocks(T **blocks, uint32_t nblocks)
{
    for (uint32_t b = 0; b < nblocks; b++) {
        if (blocks[b])
            pfree(blocks[b]);
        blocks[b] = nullptr;
    }
}

int encode_stored_keys(HciWriteStoredLinkKeyPrim *p, uint8_t *out)
{
    if (!list_fits("stored key", p->count, STORED_KEY_WIRE, HCI_STORED_KEYS_MAX))
        return -1;
    // All keys are checked before the first is freed, so a refusal leaves the primitive whole.
    for (uint32_t i = 0; i < p->count; i++)
        if (!p->keys[i])
            return -1;
    out[0] = p->count;
    uint8_t *q = out + 1;
    for (uint32_t i = 0; i < p->count; i++) {
        put_addr(q, p->keys[i]->addr);
        memcpy(q + 6, p->keys[i]->key, 16);
        q += STORED_KEY_WIRE;
        pfree(p->keys[i]);
        p->keys[i] = nullptr;
    }
    return (int)(1 + p->count * STORED_KEY_WIRE);
}

int encode_completed(HciHostNumCompletedPrim *p, uint8_t *out)
{
    if (!list_fits("completed packets", p->count, COMPLETED_WIRE, HCI_NOCP_BLOCKS * HCI_LIST_BLOCK_ENTRIES))
        return -1;
    if (!list_blocks_present(p->blocks, p->count))
        return -1;
    out[0] = p->count;
    uint8_t *q = out + 1;
    for (uint32_t i = 0; i < p->count; i++) {
        // Entry 20, for example, sits in block 1 at index 4.
        const HciCompletedPkts &e = p->blocks[i / HCI_LIST_BLOCK_ENTRIES][i % HCI_LIST_BLOCK_ENTRIES];
        put16(q, e.handle);
        put16(q + 2, e.completed);
        q += COMPLETED_WIRE;
    }
    // Covers all block slots, not just those the count uses, and must come after the copy loop.
    free_list_blocks(p->blocks, HCI_NOCP_BLOCKS);
    return (int)(1 + p->count * COMPLETED_WIRE);
}

int encode_iac(HciWriteIacLapPrim *p, uint8_t *out)
{
    if (!list_fits("IAC LAP", p->count, LAP_WIRE, HCI_IAC_BLOCKS * HCI_LIST_BLOCK_ENTRIES))
        return -1;
    if (!list_blocks_present(p->blocks, p->count))
        return -1;
    out[0] = p->count;
    uint8_t *q = out + 1;
    for (uint32_t i = 0; i < p->count; i++) {
        uint32_t lap = p->blocks[i / HCI_LIST_BLOCK_ENTRIES][i % HCI_LIST_BLOCK_ENTRIES];
        q[0] = (uint8_t)lap;
        q[1] = (uint8_t)(lap >> 8);
        q[2] = (uint8_t)(lap >> 16);
        q += LAP_WIRE;
    }
    free_list_blocks(p->blocks, HCI_IAC_BLOCKS);
    return (int)(1 + p->count * LAP_WIRE);
}

int encode_special(void *prim, uint16_t opcode, uint8_t *params)
{
    // A command marked '*' in the table needs a case here, or it is refused.
    switch (opcode) {
    case OP_SET_EVENT_FILTER:
        return encode_event_filter(static_cast<HciSetEventFilterPrim *>(prim), params);
    case OP_WRITE_STORED_LINK_KEY:
        return encode_stored_keys(static_cast<HciWriteStoredLinkKeyPrim *>(prim), params);
    case OP_WRITE_LOCAL_NAME:
        return encode_local_name(static_cast<HciWriteLocalNamePrim *>(prim), params);
    case OP_HOST_NUM_COMPLETED:
        return encode_completed(static_cast<HciHostNumCompletedPrim *>(prim), params);
    case OP_WRITE_IAC_LAP:
        return encode_iac(static_cast<HciWriteIacLapPrim *>(prim), params);
    case OP_WRITE_EIR:
        return encode_eir(static_cast<HciWriteEirPrim *>(prim), params);
    default:
        return -1;
    }
}

} // namespace

void hciSetParamLength(void *prim)
{
    HciCmdHeader *h = static_cast<HciCmdHeader *>(prim);
    const HciCmdDesc *d = hciCmdLookup(h->opcode);
    if (!d) {
        h->paramLen = 0;
        return;
    }
    uint32_t len = d->paramLen;
    switch (h->opcode) {
    case OP_SET_EVENT_FILTER: {
        const HciSetEventFilterPrim *p = static_cast<const HciSetEventFilterPrim *>(prim);
        // For a filter that the encoder would refuse, the table's fixed length is kept.
        int l = filter_length(p->filterType, p->conditionType);
        len = l < 0 ? d->paramLen : (uint32_t)l;
        break;
    }
    case OP_WRITE_STORED_LINK_KEY:
        // Two stored keys give 22 * 2 + 1 = 45. The sum is held in 32 bits so that a large count
        // can be seen to exceed 255 before it is narrowed to the length byte.
        len = STORED_KEY_WIRE * static_cast<const HciWriteStoredLinkKeyPrim *>(prim)->count + 1;
        break;
    case OP_HOST_NUM_COMPLETED:
        len = COMPLETED_WIRE * static_cast<const HciHostNumCompletedPrim *>(prim)->count + 1;
        break;
    case OP_WRITE_IAC_LAP:
        len = LAP_WIRE * static_cast<const HciWriteIacLapPrim *>(prim)->count + 1;
        break;
    default:
        break;
    }
    // A count too large for the byte is refused by the encoder.
    h->paramLen = len > HCI_CMD_MAX_PARAMS ? 0 : (uint8_t)len;
}

int hciEncodeCommand(void *prim, uint8_t *out)
{
    HciCmdHeader *h = static_cast<HciCmdHeader *>(prim);
    const HciCmdDesc *d = hciCmdLookup(h->opcode);
    if (!d) {
        DLOGE("%s error: opcode 0x%04x not in the command set\n", __func__, h->opcode);
        return 0;
    }
    int n;
    if (d->format[0] == '*')
        n = encode_special(prim, h->opcode, out + HCI_CMD_HDR_LEN);
    else
        n = (int)encode_format(static_cast<const uint8_t *>(prim), d->format, out + HCI_CMD_HDR_LEN);
    // Refusals by the special encoders arrive here as -1. The header is written after this test,
    // so a refused command leaves the first three bytes of out untouched.
    if (n < 0 || n > HCI_CMD_MAX_PARAMS)
        return 0;
    out[0] = (uint8_t)h->opcode;
    out[1] = (uint8_t)(h->opcode >> 8);
    out[2] = (uint8_t)n;
    // Replaces any length set earlier with the bytes really written; for a short local name that
    // is less than the table's 248.
    h->paramLen = (uint8_t)n;
    return 1;
}
