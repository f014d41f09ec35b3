// Message-buffer chains: all packet data between HCI, L2CAP, RFCOMM, BNEP,
// SDP and the connection manager travels in these. A chain is a pointer to
// its first link (null = empty); operations that change the front take the
// address of that pointer. Whoever holds the primitive carrying a chain owns
// it; a block made around a caller's buffer owns that buffer.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

struct MsgBlock {
    // 1 in a header block: the data holds 16-bit slots in host order that
    // leave big-endian when copied out.
    uint8_t swap16;
    // 1: the header block starts with one leading byte kept in slot 0.
    uint8_t swapOdd;
    // Set once a header block has been converted in place, so that copying
    // it out again does not reverse the bytes a second time.
    uint8_t swapped;
    uint8_t *data;  // first byte of current data
    uint8_t *alloc; // buffer freed with the block; data advances inside it
    uint16_t offset; // always 0; current data is data + offset
    uint16_t length; // bytes of current data
    MsgBlock *next;
};

// Block with a fresh buffer of n bytes (none when n is 0), length n.
MsgBlock *msgBlockNew(uint16_t n);
// Same as msgBlockNew; for callers that then attach their own buffer.
MsgBlock *msgBlockCreate(uint16_t n);
// Header block of n bytes of 16-bit slots (plus spare bytes for the in-place
// conversion); odd: one leading byte precedes the slots.
MsgBlock *msgBlockNewHeader(uint16_t n, int odd);
MsgBlock *msgBlockSetNext(MsgBlock *block, MsgBlock *chain);
// Links `add` at the end of *chain (an empty chain becomes `add`).
void msgBlockAppend(MsgBlock **chain, MsgBlock *add);
// Sum of the links' lengths (u16, wrapping).
uint16_t msgBlockChainLength(const MsgBlock *chain);
// Copies up to n bytes starting at `offset` of the chain; returns the count.
uint16_t msgBlockChainPeek(MsgBlock *chain, uint16_t offset, uint8_t *out, uint16_t n);
// Copies up to n bytes from the front and consumes them; returns the count.
uint16_t msgBlockChainRead(MsgBlock **chain, uint8_t *out, uint16_t n);
// Drops up to n bytes from the front; returns the count.
uint16_t msgBlockChainDiscard(MsgBlock **chain, uint16_t n);
// Consumes the whole chain into one new buffer and returns it with its
// length; an empty chain gives null and 0.
uint8_t *msgBlockChainFlatten(MsgBlock *chain, uint16_t *length);
uint8_t *msgBlockData(const MsgBlock *block);
// Makes the current data a private buffer of exactly `length` bytes and
// returns it; with freeBlock the block record is freed and the caller owns
// the buffer.
uint8_t *msgBlockFlatten(MsgBlock *block, int freeBlock);
MsgBlock *msgBlockDup(const MsgBlock *block);
// Duplicate of every link in order; null (and nothing kept) on failure.
MsgBlock *msgBlockDupChain(const MsgBlock *chain);
void msgBlockFree(MsgBlock *block);
void msgBlockFreeChain(MsgBlock *chain);

// New buffer (sched_alloc) holding a copy of n bytes.
void *memDup(const void *src, uint32_t n);
// pfree on each of the first n entries, each set to null.
void freePointerArray(void **array, uint32_t n);
// Copies the five header words; dst's payload pointer is set to the inline
// payload that follows src's header in src's message when status is 0, else
// null. Returns dst.
VendorMsgHeader *vendorMsgCopyHeader(VendorMsgHeader *dst, const VendorMsgHeader *src);
