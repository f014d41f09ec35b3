// The call-audio byte rings. The producer publishes its counter with
// release after copying, the consumer reads it with acquire before copying
// (and the other way round), so neither reads bytes the other is still
// writing. 64-bit counters never wrap within a process's life.
#include "apps/audio_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/dovra_log.h"

// Moves call audio between two threads through a byte ring whose header and storage share one
// allocation. pushPool and popPool turn ever-growing byte counters into ring positions with a
// modulo, so fill level is simply written minus read. A flush is only a request: requestPoolFlush
// notes a count, and the next popPool skips to it, so flushed bytes still take up room until then.
// freePool and resetPool need both threads to be stopped.
AudioPool *newPool(uint32_t size)
{
    void *block = calloc(1, sizeof(AudioPool) + size);
    if (!block) {
        DLOGE("%s error: [POOL] : |0001| memory full!\n", __func__);
        return nullptr;
    }
    AudioPool *p = new (block) AudioPool{};
    p->size = size;
    p->data = static_cast<uint8_t *>(block) + sizeof(AudioPool);
    return p;
}

int pushPool(AudioPool *pool, const void *src, uint32_t n)
{
    if (!pool) {
        DLOGE("%s error: pushPool: this == NULL\n", __func__);
        return -1;
    }
    uint64_t w = pool->written.load(std::memory_order_relaxed);
    uint64_t r = pool->read.load(std::memory_order_acquire);
    // With size 100, written 190 and read 130, 60 bytes are stored and 40 are free.
    uint32_t room = pool->size - (uint32_t)(w - r);
    if (room == 0) {
        pool->pushResult.store(POOL_FULL, std::memory_order_relaxed);
        return -1;
    }
    if (n > room)
        n = room;
    // Continuing with those numbers, a push of 30 starts at 90, puts 10 bytes at the end and the
    // other 20 at the start.
    uint32_t at = (uint32_t)(w % pool->size);
    uint32_t first = pool->size - at < n ? pool->size - at : n;
    memcpy(pool->data + at, src, first);
    memcpy(pool->data, static_cast<const uint8_t *>(src) + first, n - first);
    pool->written.store(w + n, std::memory_order_release);
    pool->pushResult.store(POOL_OK, std::memory_order_relaxed);
    return (int)n;
}

int popPool(AudioPool *pool, void *dst, uint32_t n)
{
    if (!pool) {
        DLOGE("%s error: popPool: this == NULL\n", __func__);
        return -1;
    }
    uint64_t r = pool->read.load(std::memory_order_relaxed);
    uint64_t f = pool->flushTo.load(std::memory_order_acquire);
    if (f > r) {
        r = f;
        // Published at once, so the producer regains the room even if this pop then fails.
        pool->read.store(r, std::memory_order_release);
    }
    uint64_t w = pool->written.load(std::memory_order_acquire);
    uint64_t stored = w - r;
    // An empty ring leaves popResult as it was; only a partly filled one records POOL_TOO_LITTLE.
    if (stored == 0)
        return -1;
    if (stored < n) {
        pool->popResult.store(POOL_TOO_LITTLE, std::memory_order_relaxed);
        return -1;
    }
    uint32_t at = (uint32_t)(r % pool->size);
    uint32_t first = pool->size - at < n ? pool->size - at : n;
    memcpy(dst, pool->data + at, first);
    memcpy(static_cast<uint8_t *>(dst) + first, pool->data, n - first);
    pool->read.store(r + n, std::memory_order_release);
    pool->popResult.store(POOL_OK, std::memory_order_relaxed);
    return (int)n;
}

void requestPoolFlush(AudioPool *pool)
{
    if (pool)
        pool->flushTo.store(pool->written.load(std::memory_order_relaxed), std::memory_order_release);
}

void resetPool(AudioPool *pool)
{
    if (!pool)
        return;
    pool->written.store(0);
    pool->read.store(0);
    // A stale flush count would make the next pop jump ahead of the restarted counters.
    pool->flushTo.store(0);
}

void freePool(AudioPool *pool)
{
    if (!pool)
        return;
    // Placement new on calloc memory needs this explicit destructor and free, not delete.
    pool->~AudioPool();
    free(pool);
}

uint32_t poolStored(const AudioPool *pool)
{
    if (!pool)
        return 0;
    // Loading read first keeps the later written value from falling below it as the counters grow.
    uint64_t r = pool->read.load(std::memory_order_acquire);
    uint64_t w = pool->written.load(std::memory_order_acquire);
    return w > r ? (uint32_t)(w - r) : 0;
}

AudioPoolState poolState(const AudioPool *pool)
{
    uint32_t n = poolStored(pool);
    if (n == 0)
        return POOL_EMPTY;
    return pool && n == pool->size ? POOL_STATE_FULL : POOL_HOLDING;
}
