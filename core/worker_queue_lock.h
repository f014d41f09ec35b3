// The lock a put takes on a worker queue, in an object of its own: a test
// links its own definition ahead of the service's archive to make puts fail.
#pragma once

#include <pthread.h>

// 0 when the lock is held, else an error number (as pthread_mutex_lock).
int worker_queue_put_lock(pthread_mutex_t *lock);
