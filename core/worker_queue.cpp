// Phone-book and SBC worker threads with their FIFO queues.
#include "core/worker_queue.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "core/worker_queue_lock.h"

// One queued entry in a doubly linked ring whose head node holds no data.
struct WorkEntry {
    // In an empty ring the head's two links point at the head itself, so linking and unlinking
    // need no null checks.
    WorkEntry *prev;
    WorkEntry *next;
    int qid;       // phone book: handler index
    int value;     // SBC: the integer argument
    void *record;  // SBC: the record pointer
    void *data;
};

// `lock` guards the ring and `started`, and also the handler registrations that the `run`
// functions read. Since `run` takes the lock itself, it must be called with the lock released.
struct WorkQueue {
    const char *threadName;
    WorkEntry head;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int started;
    void (*run)(WorkEntry *e);
};

// Guarded by s_pbQueue.lock. Registrations are never removed, so an id stays valid once given out.
static PhonebookHandler s_pbHandlers[PHONEBOOK_MAX_HANDLERS];
static int s_pbHandlerCount;
static SbcHandler s_sbcHandler;

static void run_phonebook(WorkEntry *e);
static void run_sbc(WorkEntry *e);

// The static initializers make the queue usable at once: entries put before the worker starts wait
// in the ring.
static WorkQueue s_pbQueue = {"dovra_phonebook_msg_reader", {&s_pbQueue.head, &s_pbQueue.head, 0, 0, nullptr, nullptr},
                              PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, run_phonebook};
static WorkQueue s_sbcQueue = {"dovra_sbc_msg_reader", {&s_sbcQueue.head, &s_sbcQueue.head, 0, 0, nullptr, nullptr},
                               PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, run_sbc};

// The handler is copied under the lock and called after its release, so it may itself put messages
// or register handlers without blocking on this mutex.
static void run_phonebook(WorkEntry *e)
{
    PhonebookHandler h = nullptr;
    pthread_mutex_lock(&s_pbQueue.lock);
    if (e->qid >= 0 && e->qid < s_pbHandlerCount)
        h = s_pbHandlers[e->qid];
    pthread_mutex_unlock(&s_pbQueue.lock);
    if (h)
        h(e->data);
}

// The handler is looked up per entry, so a change made by dovra_sbc_set_handler also applies to
// entries already queued.
static void run_sbc(WorkEntry *e)
{
    pthread_mutex_lock(&s_sbcQueue.lock);
    SbcHandler h = s_sbcHandler;
    pthread_mutex_unlock(&s_sbcQueue.lock);
    if (h)
        h(e->record, e->value, e->data);
    else
        DLOGE("%s error: no sbc handler, entry dropped\n", "dovra_sbc_msg_reader");
}

// Takes the oldest entry, or null when the queue is empty. Under the lock.
static WorkEntry *take_first(WorkQueue *q)
{
    WorkEntry *e = q->head.next;
    if (e == &q->head)
        return nullptr;
    // The entry's own links are left as they were; from here on it belongs to the caller, who
    // frees it.
    e->prev->next = e->next;
    e->next->prev = e->prev;
    return e;
}

static void *worker_main(void *arg)
{
    WorkQueue *q = (WorkQueue *)arg;
    set_thread_name(q->threadName);
    DLOGD("%s tid=%d", q->threadName, (int)syscall(SYS_gettid));
    for (;;) {
        pthread_mutex_lock(&q->lock);
        WorkEntry *e;
        // A condition wait may return with nothing queued, so the ring is checked again after each
        // wake-up, still under the lock.
        while ((e = take_first(q)) == nullptr)
            pthread_cond_wait(&q->cond, &q->lock);
        pthread_mutex_unlock(&q->lock);
        // Entries put meanwhile are taken by the next pass without waiting,
        // so no signal is needed for them.
        while (e) {
            q->run(e);
            // Only the entry is freed here; `data` was handed to the handler.
            free(e);
            pthread_mutex_lock(&q->lock);
            e = take_first(q);
            pthread_mutex_unlock(&q->lock);
        }
    }
    return nullptr;
}

static int start_worker(WorkQueue *q, const char *func)
{
    pthread_mutex_lock(&q->lock);
    int already = q->started;
    // Set before the thread exists, so a second call arriving meanwhile cannot start another
    // worker, which would break the one-at-a-time order.
    q->started = 1;
    pthread_mutex_unlock(&q->lock);
    if (already)
        return 0;
    pthread_t t;
    if (pthread_create(&t, nullptr, worker_main, q) != 0) {
        DLOGE("%s error: queue thread create failed\n", func);
        pthread_mutex_lock(&q->lock);
        // Lets a later init call try again.
        q->started = 0;
        pthread_mutex_unlock(&q->lock);
        return -1;
    }
    // worker_main never returns, so there is nothing to join.
    pthread_detach(t);
    return 0;
}

// Appends at the tail and wakes the worker; -1 (entry freed) when the lock
// cannot be taken.
static int put_entry(WorkQueue *q, WorkEntry *e, const char *func)
{
    if (worker_queue_put_lock(&q->lock) != 0) {
        DLOGE("%s error: put msg lock error\n", func);
        free(e);
        return -1;
    }
    // With A as the old tail: e->prev = A, e->next = head, A->next = e, head.prev = e. The head's
    // `prev` must change last, because the step before still reaches A through it.
    e->prev = q->head.prev;
    e->next = &q->head;
    q->head.prev->next = e;
    q->head.prev = e;
    // A failed signal is only logged: the entry is already in the ring, so the put still reports
    // success.
    if (pthread_cond_signal(&q->cond) != 0)
        DLOGE("%s error: put msg cond_signal error\n", func);
    pthread_mutex_unlock(&q->lock);
    return 0;
}

int dovra_phonebook_init_msg()
{
    return start_worker(&s_pbQueue, __func__);
}

int dovra_sbc_init_msg()
{
    return start_worker(&s_sbcQueue, __func__);
}

int dovra_phonebook_queue_init(PhonebookHandler handler)
{
    pthread_mutex_lock(&s_pbQueue.lock);
    // With 50 places the last id given out is 49; the next registration gets -1.
    if (s_pbHandlerCount >= PHONEBOOK_MAX_HANDLERS) {
        pthread_mutex_unlock(&s_pbQueue.lock);
        DLOGE("%s error: queue_init error queue is full", __func__);
        return -1;
    }
    int id = s_pbHandlerCount++;
    s_pbHandlers[id] = handler;
    pthread_mutex_unlock(&s_pbQueue.lock);
    return id;
}

int dovra_phonebook_put_message(int qid, void *data)
{
    static const char kFunc[] = "dovra_phonebook_queue_enqueue";
    if (qid < 0) {
        DLOGE("%s error: qid < 0", kFunc);
        return -1;
    }
    // The lock can be dropped between this check and the put, because a registered handler is
    // never taken away.
    pthread_mutex_lock(&s_pbQueue.lock);
    int known = qid < s_pbHandlerCount && s_pbHandlers[qid] != nullptr;
    pthread_mutex_unlock(&s_pbQueue.lock);
    if (!known) {
        DLOGE("%s error: handler is null\n", kFunc);
        return -1;
    }
    WorkEntry *e = (WorkEntry *)calloc(1, sizeof *e);
    if (!e) {
        DLOGE("%s error: no memory\n", kFunc);
        return -1;
    }
    e->qid = qid;
    e->data = data;
    return put_entry(&s_pbQueue, e, kFunc);
}

void dovra_sbc_set_handler(SbcHandler handler)
{
    pthread_mutex_lock(&s_sbcQueue.lock);
    s_sbcHandler = handler;
    pthread_mutex_unlock(&s_sbcQueue.lock);
}

// Whether a handler is set is not checked here; run_sbc finds that out when the entry's turn
// comes.
int dovra_sbc_put_message(void *record, int value, void *data)
{
    WorkEntry *e = (WorkEntry *)calloc(1, sizeof *e);
    if (!e) {
        DLOGE("%s error: no memory\n", __func__);
        return -1;
    }
    e->record = record;
    e->value = value;
    e->data = data;
    return put_entry(&s_sbcQueue, e, __func__);
}
