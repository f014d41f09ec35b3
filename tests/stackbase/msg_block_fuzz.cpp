// Drives buffer chains with arbitrary operations and bytes; the sanitizers
// check that every copy and header conversion stays inside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "stack/common/msg_block.h"

namespace {

// Turns the fuzzer's input into a stream of numbers. Once the input is used up it gives zeros, so
// an operation that has begun can always finish.
struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint16_t u16() { return (uint16_t)(byte() | byte() << 8); }
};

// True while a header block still holds host-order words that have to be swapped when they are
// copied out.
bool unconvertedHeader(const MsgBlock *c)
{
    return c && c->swap16 && !c->swapped;
}

bool anyUnconvertedHeader(const MsgBlock *c)
{
    for (; c; c = c->next)
        if (unconvertedHeader(c))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    MsgBlock *chain = nullptr;
    uint8_t out[600];
    // Each round takes at least one byte, so the loop ends.
    while (r.n) {
        switch (r.byte() % 7) {
        case 0: {
            // A length of 0 is allowed: the block then has no buffer and the fill loop does not
            // run.
            uint16_t n = r.byte();
            MsgBlock *b = msgBlockNew(n);
            for (uint16_t i = 0; i < n; i++)
                b->data[i] = r.byte();
            msgBlockAppend(&chain, b);
            break;
        }
        case 1: {
            uint16_t n = r.byte() % 32;
            int odd = r.byte() & 1;
            MsgBlock *h = msgBlockNewHeader(n, odd);
            for (uint16_t i = 0; i < n; i++)
                h->data[i] = r.byte();
            msgBlockAppend(&chain, h);
            break;
        }
        case 2:
            // The count is at most 510, which fits the 600 bytes of out. The offset may lie past
            // the end of the chain.
            msgBlockChainPeek(chain, r.byte(), out, (uint16_t)(r.byte() * 2));
            break;
        case 3:
            msgBlockChainRead(&chain, out, (uint16_t)(r.byte() * 2));
            break;
        case 4: {
            uint16_t n = r.byte();
            // Partial discard of an unconverted header block is a deliberate panic.
            if (!anyUnconvertedHeader(chain))
                msgBlockChainDiscard(&chain, n);
            break;
        }
        case 5: {
            // The duplicate may hold more than out can take, so the remainder is freed separately.
            MsgBlock *dup = msgBlockDupChain(chain);
            msgBlockChainRead(&dup, out, sizeof out);
            msgBlockFreeChain(dup);
            break;
        }
        case 6:
            // The first block is unlinked before flattening, because with 1 as its argument the
            // call frees the block record and hands over the buffer. An empty block gives null.
            if (chain && !unconvertedHeader(chain)) {
                MsgBlock *first = chain;
                chain = first->next;
                first->next = nullptr;
                uint8_t *flat = msgBlockFlatten(first, 1);
                if (flat)
                    pfree(flat);
            }
            break;
        }
        (void)msgBlockChainLength(chain);
    }
    msgBlockFreeChain(chain);
    return 0;
}
