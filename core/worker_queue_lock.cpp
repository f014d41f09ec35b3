/*
 * Takes a queue's mutex for put_entry, which unlocks it after linking.
 */
#include "core/worker_queue_lock.h"

int worker_queue_put_lock(pthread_mutex_t *lock)
{
    return pthread_mutex_lock(lock);
}
