/*
 * Builds, reads, copies and frees the linked buffers that carry packet data. Reading and
 * discarding share one routine that advances a block's data pointer and frees blocks as they are
 * used up, while peeking leaves the chain's contents in place. Header blocks are filled with
 * host-order 16-bit slots and are turned big-endian only when their bytes are first copied out, so
 * peek and read may follow each other in any order. Code that takes raw bytes from a header block
 * directly must wait for that conversion.
 */
#include "stack/common/msg_block.h"

#include <cstring>

#include "drivers/scheduler/sched.h"

MsgBlock *msgBlockNew(uint16_t n)
{
    MsgBlock *b = (MsgBlock *)sched_zalloc(sizeof(MsgBlock));
    // With n 0 both alloc and data stay null, which leaves room for a caller to attach its own
    // buffer and set the length.
    if (n != 0) {
        b->alloc = (uint8_t *)sched_alloc(n);
        b->data = b->alloc;
    }
    b->length = n;
    return b;
}

MsgBlock *msgBlockCreate(uint16_t n)
{
    return msgBlockNew(n);
}

MsgBlock *msgBlockNewHeader(uint16_t n, int odd)
{
    // The in-place conversion reads one slot past the last whole one; the
    // spare bytes keep that read inside the buffer.
    uint32_t size = (uint32_t)n + (odd ? 2u : 1u);
    MsgBlock *b = (MsgBlock *)sched_zalloc(sizeof(MsgBlock));
    b->alloc = (uint8_t *)sched_zalloc(size);
    b->data = b->alloc;
    b->length = n;
    b->swap16 = 1;
    b->swapOdd = odd ? 1 : 0;
    return b;
}

MsgBlock *msgBlockSetNext(MsgBlock *block, MsgBlock *chain)
{
    block->next = chain;
    return block;
}

void msgBlockAppend(MsgBlock **chain, MsgBlock *add)
{
    // Walking the address of each link makes an empty chain the same case as a longer one. The
    // added block may itself head a chain.
    while (*chain != nullptr)
        chain = &(*chain)->next;
    *chain = add;
}

uint16_t msgBlockChainLength(const MsgBlock *chain)
{
    uint16_t total = 0;
    for (; chain != nullptr; chain = chain->next)
        total = (uint16_t)(total + chain->length);
    return total;
}

uint8_t *msgBlockData(const MsgBlock *block)
{
    return block->data + block->offset;
}

// Header blocks hold host-order 16-bit slots; before their bytes leave they
// are rewritten big-endian in place, once.
static void headerConvert(MsgBlock *b)
{
    if (!b->swap16 || b->swapped)
        return;
    uint8_t *p = msgBlockData(b);
    if (!b->swapOdd) {
        for (uint32_t i = 0; i < b->length; i += 2) {
            uint8_t lo = p[i];
            p[i] = p[i + 1];
            p[i + 1] = lo;
        }
    } else {
        // Byte 0 stays; u16 number k sits at bytes 2k, 2k+1 and leaves at
        // bytes 2k-1 (high), 2k (low).
        for (uint32_t i = 1; i < b->length; i += 2) {
            // Both bytes are read before either is written, because the target overlaps the slot.
            // On a little-endian host, leading byte 01 and slot 0x1234 lie as 01, spare, 34, 12
            // and become 01 12 34.
            uint8_t hi = p[i + 2];
            uint8_t lo = p[i + 1];
            p[i] = hi;
            p[i + 1] = lo;
        }
    }
    b->swapped = 1;
}

static int headerUnconverted(const MsgBlock *b)
{
    return b->swap16 && !b->swapped;
}

uint16_t msgBlockChainPeek(MsgBlock *chain, uint16_t offset, uint8_t *out, uint16_t n)
{
    MsgBlock *b = chain;
    // Whole blocks before the offset are skipped. With blocks of 4 and 6 bytes, offset 5 becomes
    // offset 1 in the second block.
    while (b != nullptr && offset >= b->length) {
        offset = (uint16_t)(offset - b->length);
        b = b->next;
    }
    uint16_t copied = 0;
    for (; b != nullptr && copied < n; b = b->next) {
        uint16_t avail = (uint16_t)(b->length - offset);
        uint16_t take = (uint16_t)(n - copied) < avail ? (uint16_t)(n - copied) : avail;
        if (take != 0) {
            headerConvert(b);
            memcpy(out + copied, msgBlockData(b) + offset, take);
            copied = (uint16_t)(copied + take);
        }
        // Only the first block copied from starts part-way in; later ones are read from their
        // beginning.
        offset = 0;
    }
    return copied;
}

// Consumes up to n bytes from the front, copying them to `out` when given.
static uint16_t chainConsume(MsgBlock **chain, uint8_t *out, uint16_t n)
{
    uint16_t done = 0;
    while (done < n && *chain != nullptr) {
        MsgBlock *b = *chain;
        uint16_t want = (uint16_t)(n - done);
        // Strictly less: a block used up exactly is freed below and not left behind with length 0.
        // Taking 6 bytes from blocks of 4 and 10 frees the first and leaves 8 in the second.
        if (want < b->length) {
            if (out != nullptr) {
                // The whole block is converted even for a partial read, so the remaining bytes are
                // already in packet order when the data pointer moves.
                headerConvert(b);
                memcpy(out + done, msgBlockData(b), want);
            } else if (headerUnconverted(b)) {
                // Dropping part of a header block would split its slots.
                sched_panic(0);
            }
            b->data += want;
            b->length = (uint16_t)(b->length - want);
            done = (uint16_t)(done + want);
            break;
        }
        if (out != nullptr && b->length != 0) {
            headerConvert(b);
            memcpy(out + done, msgBlockData(b), b->length);
        }
        done = (uint16_t)(done + b->length);
        *chain = b->next;
        msgBlockFree(b);
    }
    return done;
}

uint16_t msgBlockChainRead(MsgBlock **chain, uint8_t *out, uint16_t n)
{
    return chainConsume(chain, out, n);
}

uint8_t *msgBlockChainFlatten(MsgBlock *chain, uint16_t *length)
{
    uint16_t total = msgBlockChainLength(chain);
    uint8_t *flat = nullptr;
    if (total) {
        flat = static_cast<uint8_t *>(sched_alloc(total));
        msgBlockChainRead(&chain, flat, total);
    }
    // Reading stops once the total is reached, so zero-length blocks can remain; a chain made only
    // of them is not read at all.
    msgBlockFreeChain(chain);
    *length = total;
    return flat;
}

uint16_t msgBlockChainDiscard(MsgBlock **chain, uint16_t n)
{
    return chainConsume(chain, nullptr, n);
}

uint8_t *msgBlockFlatten(MsgBlock *block, int freeBlock)
{
    // The swap flags are cleared below, so host-order slots would lose their only mark and leave
    // in the wrong byte order.
    if (headerUnconverted(block))
        sched_panic(0);
    uint8_t *cur = msgBlockData(block);
    // Data that still starts at the buffer's beginning needs no copy. Otherwise the bytes move to
    // a new buffer, or to none when the length is 0, and the old one is freed.
    if (cur != block->alloc) {
        uint8_t *buf = nullptr;
        if (block->length != 0) {
            buf = (uint8_t *)sched_alloc(block->length);
            memcpy(buf, cur, block->length);
        }
        if (block->alloc != nullptr)
            pfree(block->alloc);
        block->alloc = buf;
    }
    block->data = block->alloc;
    block->offset = 0;
    block->swap16 = 0;
    block->swapOdd = 0;
    block->swapped = 0;
    uint8_t *result = block->alloc;
    // Only the record goes; the buffer survives as the result, and the caller must free it.
    if (freeBlock)
        pfree(block);
    return result;
}

MsgBlock *msgBlockDup(const MsgBlock *block)
{
    MsgBlock *d = (MsgBlock *)sched_zalloc(sizeof(MsgBlock));
    d->swap16 = block->swap16;
    d->swapOdd = block->swapOdd;
    d->swapped = block->swapped;
    d->offset = block->offset;
    d->length = block->length;
    if (block->length != 0 || block->swap16) {
        // An unconverted header block keeps its spare bytes: the high byte
        // of its last slot lies past `length`.
        uint32_t size = (uint32_t)block->offset + block->length;
        if (headerUnconverted(block))
            size += block->swapOdd ? 2u : 1u;
        d->alloc = (uint8_t *)sched_alloc(size);
        // Copying starts at data, not alloc, so bytes already consumed from the front are left
        // out. The offset is copied too, which is why the size includes it. The duplicate's next
        // stays null.
        memcpy(d->alloc, block->data, size);
        d->data = d->alloc;
    }
    return d;
}

MsgBlock *msgBlockDupChain(const MsgBlock *chain)
{
    MsgBlock *head = nullptr;
    MsgBlock **tail = &head;
    for (; chain != nullptr; chain = chain->next) {
        MsgBlock *d = msgBlockDup(chain);
        if (d == nullptr) {
            msgBlockFreeChain(head);
            return nullptr;
        }
        *tail = d;
        // The tail always points at the link to fill next, which keeps the order without walking
        // the new chain again.
        tail = &d->next;
    }
    return head;
}

// Frees one block and ignores its next link, so a caller holding a chain must save that link
// first.
void msgBlockFree(MsgBlock *block)
{
    if (block == nullptr)
        return;
    if (block->alloc != nullptr)
        pfree(block->alloc);
    pfree(block);
}

void msgBlockFreeChain(MsgBlock *chain)
{
    while (chain != nullptr) {
        MsgBlock *next = chain->next;
        msgBlockFree(chain);
        chain = next;
    }
}

void *memDup(const void *src, uint32_t n)
{
    void *p = sched_alloc(n);
    // With n 0 the source is not read, so it may be null.
    if (n != 0)
        memcpy(p, src, n);
    return p;
}

void freePointerArray(void **array, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (array[i] != nullptr)
            pfree(array[i]);
        // Clearing each entry makes a second call harmless. The array itself stays with the
        // caller.
        array[i] = nullptr;
    }
}

VendorMsgHeader *vendorMsgCopyHeader(VendorMsgHeader *dst, const VendorMsgHeader *src)
{
    dst->type = src->type;
    dst->length = src->length;
    dst->seq = src->seq;
    dst->varId = src->varId;
    dst->status = src->status;
    // The pointer leads into src's message, not a copy, so it is valid only as long as that
    // message is.
    dst->payload = src->status == 0 ? (uint8_t *)(src + 1) : nullptr;
    return dst;
}
