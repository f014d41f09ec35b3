// Byte ring between one producer thread and one consumer thread, without a
// lock. Each side writes only its own counter (bytes written, bytes read,
// counted since the pool was made) and its own last result; the other side
// only reads it. A producer that wants the stored bytes gone asks for it,
// and the consumer drops them at its next pop.
#pragma once

#include <atomic>
#include <cstdint>

enum AudioPoolResult {
    POOL_OK = 0,
    POOL_FULL = 1,        // a push found no room
    POOL_TOO_LITTLE = 2,  // a pop found fewer bytes than asked for
};

enum AudioPoolState {
    POOL_EMPTY = 0,
    POOL_STATE_FULL = 1,
    POOL_HOLDING = 2,
};

struct AudioPool {
    uint32_t size;                        // capacity in bytes
    std::atomic<uint64_t> written;        // producer's counter
    std::atomic<uint64_t> read;           // consumer's counter
    std::atomic<uint64_t> flushTo;        // producer: drop everything below this count
    std::atomic<int32_t> pushResult;      // producer's last result
    std::atomic<int32_t> popResult;       // consumer's last result
    uint8_t *data;                        // `size` bytes after the header
};

// Header and ring in one zeroed block; null (logged) when memory is short.
AudioPool *newPool(uint32_t size);
// Producer: stores as much of n as fits (in at most two pieces); the count
// stored, or -1 when the pool is full (last result 1) or missing.
int pushPool(AudioPool *pool, const void *src, uint32_t n);
// Consumer: takes exactly n bytes; n, or -1 when the pool is missing, empty,
// or holds fewer than n (last result 2; nothing is taken).
int popPool(AudioPool *pool, void *dst, uint32_t n);
// Producer: asks the consumer to drop every byte stored so far.
void requestPoolFlush(AudioPool *pool);
// Both counters back to 0: only while neither side runs.
void resetPool(AudioPool *pool);
void freePool(AudioPool *pool);

// Readable from either side.
uint32_t poolStored(const AudioPool *pool);
AudioPoolState poolState(const AudioPool *pool);
