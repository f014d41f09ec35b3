// SPP socket bridge: local clients name a phone by its 12-digit address and
// then exchange raw bytes with that phone's SPP connection.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ctime>
#include <unistd.h>

#include "apps/spp_app.h"
#include "core/command_channel.h"
#include "core/dovra_log.h"
#include "core/local_sockets.h"
#include "core/service_globals.h"
#include "core/spp_bridge.h"
#include "core/text_utils.h"

// Waits of the bridge thread: 20 ms per idle poll, up to 1 s with clients connected, and 1 ms
// after a pass that served them.
enum {
    BRIDGE_IDLE_SLEEP_US = 20000,
    BRIDGE_POLL_MS = 1000,
    BRIDGE_PASS_SLEEP_US = 1000,
};

// A slot goes from free to unbound, while up to 12 address characters are collected, then to
// bound, and gets its instance once the phone is connected. A close request can come in between,
// and the bridge thread then frees the slot.
struct SppBridgeSlot {
    int bound;          // 0 while the client still sends its address
    int fd;             // -1 free
    int instance;       // SPP_INSTANCE_NONE when none
    BdAddr addr;
    char text[BD_ADDR_TEXT_LEN + 1];
    int textLen;
    int closeRequested; // set by other threads; only the bridge thread closes
};

// Guards the slots. Only spp_socket_thread closes a client, under the lock,
// so a descriptor it polls or reads is never closed under it.
static pthread_mutex_t s_slotLock = PTHREAD_MUTEX_INITIALIZER;
// Static zeros leave fd at 0, which does not mean free; slot_reset in spp_socket_init has to set
// -1 before a client can be placed.
static SppBridgeSlot s_slots[SPP_BRIDGE_SLOTS];
static int s_wakePipe[2] = {-1, -1};
static int s_threadStarted;
// Set by the signal handler on whichever thread hit the broken pipe, taken
// by the bridge thread: a lock-free atomic, safe in a handler.
static std::atomic<int> s_pipeBroken{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Signals both a change of instance and a freed slot. Waiters look for different things, so it is
// broadcast and each one checks its own condition again.
static pthread_cond_t s_instanceCond;
static pthread_once_t s_condOnce = PTHREAD_ONCE_INIT;
// 3 steps of 1000 ms: a client's data waits up to 3 s for the SPP connection.
static int s_waitSteps = 3;
static int s_waitStepMs = 1000;

// The instance wait runs on the monotonic clock.
static void init_instance_cond()
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // The deadlines in wait_instance and wait_closed_locked are taken from this clock. Against the
    // default real-time clock they would normally lie in the past and end the wait at once.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&s_instanceCond, &a);
    pthread_condattr_destroy(&a);
}

void spp_bridge_set_instance_wait(int steps, int stepMs)
{
    pthread_mutex_lock(&s_slotLock);
    s_waitSteps = steps;
    s_waitStepMs = stepMs;
    pthread_mutex_unlock(&s_slotLock);
}

// Signal handler: only records the event; the bridge thread logs it.
void handle_pipe(int sig)
{
    (void)sig;
    s_pipeBroken.store(1, std::memory_order_relaxed);
}

static void wake_thread()
{
    if (s_wakePipe[1] >= 0) {
        char c = 1;
        // The result can be ignored: the pipe does not block, and a full one already holds bytes
        // that wake the thread.
        ssize_t r = write(s_wakePipe[1], &c, 1);
        (void)r;
    }
}

static void slot_reset(SppBridgeSlot *s)
{
    s->bound = 0;
    s->fd = -1;
    s->instance = SPP_INSTANCE_NONE;
    memset(&s->addr, 0, sizeof s->addr);
    s->text[0] = '\0';
    s->textLen = 0;
    s->closeRequested = 0;
}

// Calls into the SPP application decided under the lock, made after it is
// released (the application may wait, and may call back into the bridge).
struct BridgeAction {
    int disconnect;   // instance to disconnect, or NONE
    int connect;      // 1: connect_spp(addr)
    BdAddr addr;
};

static void action_init(BridgeAction *a)
{
    // "None" is 255, not 0, so clearing the struct to zeros would ask to disconnect instance 0.
    a->disconnect = SPP_INSTANCE_NONE;
    a->connect = 0;
    memset(&a->addr, 0, sizeof a->addr);
}

// Must be called without s_slotLock: callbacks such as sokcet_on_spp_connected take it, and a
// thread that already held it would deadlock.
static void action_run(const BridgeAction *a)
{
    if (a->disconnect != SPP_INSTANCE_NONE)
        disconnect_spp(a->disconnect);
    if (a->connect) {
        g_sppUser.store(0, std::memory_order_relaxed);
        connect_spp(a->addr);
    }
}

// Under the lock: closes the client and frees the slot; with `act` the SPP
// connection made for it is to be dropped as well.
static void slot_free(SppBridgeSlot *s, BridgeAction *act)
{
    if (s->fd >= 0)
        close(s->fd);
    // The instance has to be read before slot_reset clears it. A null `act` frees the slot without
    // dropping any connection.
    if (act && s->instance != SPP_INSTANCE_NONE)
        act->disconnect = s->instance;
    slot_reset(s);
    pthread_cond_broadcast(&s_instanceCond);
}

// Called with s_slotLock held, so a client that does not read holds up the whole bridge until its
// send timeout. On an error the remaining bytes are dropped and the client keeps its slot.
static void send_all(int fd, const uint8_t *bytes, int length)
{
    while (length > 0) {
        ssize_t n = send(fd, bytes, (size_t)length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            DLOGE("%s error: (%d): send error:%s\n", "socket_on_spp_data", fd, strerror(errno));
            return;
        }
        bytes += n;
        length -= (int)n;
    }
}

static int addr_text_valid(const char *t)
{
    for (int i = 0; i < BD_ADDR_TEXT_LEN; i++) {
        char c = t[i];
        // A NUL is no hex digit either, so a text with one inside is refused at that point.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return 0;
    }
    return 1;
}

// Under the lock: the client of slot `i` has sent its whole address.
static void bind_slot(int i, BridgeAction *act)
{
    SppBridgeSlot *s = &s_slots[i];
    BdAddr a;
    if (!addr_text_valid(s->text) || !str_to_addr(&a, s->text)) {
        DLOGE("%s error: spp error addr:%s\n", "spp_socket_thread", s->text);
        slot_free(s, nullptr);
        return;
    }
    for (int k = 0; k < SPP_BRIDGE_SLOTS; k++) {
        SppBridgeSlot *o = &s_slots[k];
        // Unbound slots have no address yet and are skipped. As an older slot with the same
        // address is freed below, at most one bound slot per phone remains.
        if (k == i || !o->bound || o->fd < 0 || !deviceAddrEqual(&o->addr, &a))
            continue;
        // The same phone again: the newer client takes over the connection.
        int inst = o->instance;
        // The connection moves instead of being dropped: if slot 2 holds instance 4 and slot 5
        // names the same phone, slot 5 gets instance 4 and slot 2 is freed with no disconnect.
        o->instance = SPP_INSTANCE_NONE;
        slot_free(o, nullptr);
        s->bound = 1;
        s->addr = a;
        s->instance = inst;
        DLOGD("%s spp Connected %s\n", "spp_socket_thread", s->text);
        // The older client was itself still without a connection, so one is requested again.
        if (inst == SPP_INSTANCE_NONE) {
            act->connect = 1;
            act->addr = a;
        }
        return;
    }
    s->bound = 1;
    s->addr = a;
    DLOGE("%s error: spp_socket connect succeed,addr is:%s\n", "spp_socket_thread", s->text);
    act->connect = 1;
    act->addr = a;
}

// Waits (bounded) for the slot's SPP instance; the instance or NONE.
static int wait_instance(int i, int fd)
{
    pthread_mutex_lock(&s_slotLock);
    // 2500 ms would add 2 s and 500000000 ns. The carry below keeps tv_nsec under one second, as
    // pthread_cond_timedwait requires.
    long waitMs = (long)s_waitSteps * s_waitStepMs;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += waitMs / 1000;
    deadline.tv_nsec += (waitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int inst = SPP_INSTANCE_NONE;
    for (;;) {
        SppBridgeSlot *s = &s_slots[i];
        // Checked again after each wake-up, since the wait releases the lock and the slot may have
        // been marked for closing meanwhile. A broadcast meant for another slot just leads to
        // another round.
        if (s->fd != fd || !s->bound || s->closeRequested)
            break;
        if (s->instance != SPP_INSTANCE_NONE) {
            inst = s->instance;
            break;
        }
        if (pthread_cond_timedwait(&s_instanceCond, &s_slotLock, &deadline) == ETIMEDOUT) {
            // One last look, for an instance that was set just as the time ran out.
            if (s->fd == fd && s->bound && !s->closeRequested)
                inst = s->instance;
            break;
        }
    }
    pthread_mutex_unlock(&s_slotLock);
    return inst;
}

static void serve_bound(int i, int fd)
{
    uint8_t buf[SPP_BRIDGE_READ_MAX];
    // Reads without the lock, which is allowed because this runs on the bridge thread, the only
    // one that closes slot clients.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // The client left (or its socket failed): free the slot and its connection.
        BridgeAction act;
        action_init(&act);
        pthread_mutex_lock(&s_slotLock);
        if (s_slots[i].fd == fd) {
            DLOGE("%s error: (%d): socket error,close", "spp_socket_thread", fd);
            // `act` takes the instance along, so disconnect_spp is called after the unlock. After
            // socket_on_spp_disconnected the instance is already NONE and nothing is disconnected
            // twice.
            slot_free(&s_slots[i], &act);
        }
        pthread_mutex_unlock(&s_slotLock);
        action_run(&act);
        return;
    }
    int inst = wait_instance(i, fd);
    // Only these bytes are lost; the client stays and its next data waits again.
    if (inst == SPP_INSTANCE_NONE) {
        DLOGE("%s error: (%d): no spp instance, %d bytes dropped\n", "spp_socket_thread", fd, (int)n);
        return;
    }
    send_spp_data(inst, (int)n, buf);
}

static void serve_unbound(int i, int fd)
{
    char buf[BD_ADDR_TEXT_LEN];
    pthread_mutex_lock(&s_slotLock);
    // Asks only for the missing characters, so data sent right behind the address stays in the
    // socket for serve_bound. With 5 characters stored it reads at most 7. It is at least 1, as a
    // full address is bound or refused at once.
    int want = BD_ADDR_TEXT_LEN - s_slots[i].textLen;
    pthread_mutex_unlock(&s_slotLock);
    ssize_t n = read(fd, buf, (size_t)want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    BridgeAction act;
    action_init(&act);
    pthread_mutex_lock(&s_slotLock);
    SppBridgeSlot *s = &s_slots[i];
    // The lock was released during the read, so the slot is checked again before it is changed.
    if (s->fd != fd) {
        pthread_mutex_unlock(&s_slotLock);
        return;
    }
    if (n <= 0) {
        DLOGE("%s error: (%d): socket error,close", "spp_socket_thread", fd);
        slot_free(s, &act);
    } else {
        memcpy(s->text + s->textLen, buf, (size_t)n);
        s->textLen += (int)n;
        s->text[s->textLen] = '\0';
        if (s->textLen == BD_ADDR_TEXT_LEN)
            bind_slot(i, &act);
    }
    pthread_mutex_unlock(&s_slotLock);
    action_run(&act);
}

static void *spp_socket_thread(void *)
{
    set_thread_name("spp_socket_thread");
    DLOGD("%s tid=%d\n", __func__, (int)syscall(SYS_gettid));
    for (;;) {
        // Takes and clears the flag in one step, so a signal that arrives in between is not lost.
        if (s_pipeBroken.exchange(0, std::memory_order_relaxed))
            DLOGE("%s error: socket broken", "handle_pipe");
        struct pollfd pfd[SPP_BRIDGE_SLOTS + 1];
        int slotOf[SPP_BRIDGE_SLOTS + 1];
        int n = 0;
        BridgeAction acts[SPP_BRIDGE_SLOTS];
        pthread_mutex_lock(&s_slotLock);
        for (int i = 0; i < SPP_BRIDGE_SLOTS; i++) {
            SppBridgeSlot *s = &s_slots[i];
            action_init(&acts[i]);
            if (s->fd < 0)
                continue;
            // fcntl fails for a number that is no longer open. poll would report that as POLLNVAL,
            // which the loop below does not serve.
            if (s->closeRequested || fcntl(s->fd, F_GETFD) == -1) {
                if (!s->closeRequested)
                    DLOGE("%s error: (%d): socket error,close", __func__, s->fd);
                // On a requested close the connection is already gone or given up, so no
                // disconnect is asked for.
                slot_free(s, s->closeRequested ? nullptr : &acts[i]);
                continue;
            }
            pfd[n].fd = s->fd;
            pfd[n].events = POLLIN;
            pfd[n].revents = 0;
            // pfd holds only the slots in use: with slots 0 and 3 taken, entry 1 belongs to slot
            // 3.
            slotOf[n++] = i;
        }
        pthread_mutex_unlock(&s_slotLock);
        // One action per slot, since a single pass may free several, and they run only after the
        // unlock.
        for (int i = 0; i < SPP_BRIDGE_SLOTS; i++)
            action_run(&acts[i]);
        if (n == 0) {
            // Nothing to serve: sleep, or until a client arrives.
            struct pollfd w = {s_wakePipe[0], POLLIN, 0};
            if (poll(&w, 1, BRIDGE_IDLE_SLEEP_US / 1000) > 0) {
                char drain[32];
                ssize_t r = read(s_wakePipe[0], drain, sizeof drain);
                (void)r;
            }
            continue;
        }
        // The wake pipe follows the clients, at index 10 when all slots are taken, hence the extra
        // array element.
        pfd[n].fd = s_wakePipe[0];
        pfd[n].events = POLLIN;
        pfd[n].revents = 0;
        int r = poll(pfd, (nfds_t)n + 1, BRIDGE_POLL_MS);
        if (r < 0) {
            if (errno != EINTR)
                DLOGE("%s error: (%d): select error %d", __func__, n, errno);
            continue;
        }
        if (pfd[n].revents & POLLIN) {
            char drain[32];
            // Bytes beyond 32 stay in the pipe and only make the next poll return at once.
            ssize_t d = read(s_wakePipe[0], drain, sizeof drain);
            (void)d;
        }
        for (int k = 0; k < n; k++) {
            // A hang-up or error is served too: the read then returns 0 or fails, and that frees
            // the slot.
            if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int i = slotOf[k];
            pthread_mutex_lock(&s_slotLock);
            // An earlier client of this same pass may have freed this slot in bind_slot, or
            // another thread may have asked for its closing since the poll.
            int live = s_slots[i].fd == pfd[k].fd && !s_slots[i].closeRequested;
            int bound = s_slots[i].bound;
            pthread_mutex_unlock(&s_slotLock);
            if (!live)
                continue;
            if (bound)
                serve_bound(i, pfd[k].fd);
            else
                serve_unbound(i, pfd[k].fd);
        }
        usleep(BRIDGE_PASS_SLEEP_US);
    }
    return nullptr;
}

// Under the lock: waits (bounded) until the bridge thread has closed every
// client it was asked to close.
static void wait_closed_locked()
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 2;
    for (;;) {
        int pending = 0;
        for (int i = 0; i < SPP_BRIDGE_SLOTS; i++)
            pending |= s_slots[i].fd >= 0 && s_slots[i].closeRequested;
        // The wait releases s_slotLock, which the bridge thread needs to close the clients; its
        // broadcast in slot_free ends the wait. After 2 s the caller goes on regardless.
        if (!pending || pthread_cond_timedwait(&s_instanceCond, &s_slotLock, &deadline) == ETIMEDOUT)
            return;
    }
}

// The first successful call creates the pipe and the thread, which then lives as long as the
// process. Later calls only have the old clients closed and return 0.
int spp_socket_init()
{
    // Done once, because initialising a condition variable again while a thread may be waiting on
    // it is undefined.
    pthread_once(&s_condOnce, init_instance_cond);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handle_pipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Applies to the whole process: a write to a broken pipe then fails with EPIPE instead of
    // killing the service.
    sigaction(SIGPIPE, &sa, nullptr);

    pthread_mutex_lock(&s_slotLock);
    for (int i = 0; i < SPP_BRIDGE_SLOTS; i++) {
        SppBridgeSlot *s = &s_slots[i];
        if (s_threadStarted && s->fd >= 0) {
            // Clients of an earlier start: the bridge thread closes them.
            s->instance = SPP_INSTANCE_NONE;
            s->closeRequested = 1;
            // Makes the descriptor readable at once, so that the bridge thread's poll returns.
            shutdown(s->fd, SHUT_RDWR);
        } else {
            slot_reset(s);
        }
    }
    int start = !s_threadStarted;
    if (!start) {
        wake_thread();
        wait_closed_locked();
    }
    pthread_mutex_unlock(&s_slotLock);
    if (!start)
        return 0;
    // Made before the thread, which polls it from its first pass.
    if (pipe2(s_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        DLOGE("%s error: pipe error:%s\n", __func__, strerror(errno));
        return -1;
    }
    pthread_t t;
    int err = pthread_create(&t, nullptr, spp_socket_thread, nullptr);
    if (err != 0) {
        DLOGE("%s error: create spp_socket_thread error:%s\n", __func__, strerror(err));
        return -1;
    }
    pthread_detach(t);
    s_threadStarted = 1;
    return 0;
}

// Runs on the SPP listener's thread and takes over `fd`: it goes into the first free slot or, when
// all ten are taken, is closed.
void on_spp_socket_connected(int fd)
{
    pthread_mutex_lock(&s_slotLock);
    for (int i = 0; i < SPP_BRIDGE_SLOTS; i++) {
        if (s_slots[i].fd != -1)
            continue;
        slot_reset(&s_slots[i]);
        s_slots[i].fd = fd;
        pthread_mutex_unlock(&s_slotLock);
        // Without this the new client could go unread for up to a second, until the running poll
        // ends.
        wake_thread();
        return;
    }
    pthread_mutex_unlock(&s_slotLock);
    DLOGE("%s error: spp_socket error:all clients are connected\n", __func__);
    close(fd);
}

void sokcet_on_spp_connected(int instance, const BdAddr *addr)
{
    if (!addr)
        return;
    pthread_mutex_lock(&s_slotLock);
    for (int i = 0; i < SPP_BRIDGE_SLOTS; i++) {
        SppBridgeSlot *s = &s_slots[i];
        // bind_slot leaves at most one bound slot per address, so the first match is the right
        // one.
        if (s->fd >= 0 && s->bound && !s->closeRequested && deviceAddrEqual(&s->addr, addr)) {
            s->instance = instance;
            // Wakes wait_instance, which may be holding this client's first data.
            pthread_cond_broadcast(&s_instanceCond);
            pthread_mutex_unlock(&s_slotLock);
            return;
        }
    }
    pthread_mutex_unlock(&s_slotLock);
    char text[BD_ADDR_TEXT_LEN + 1];
    addr_to_str(text, addr);
    DLOGD("%s %s", __func__, text);
    DLOGE("%s error: spp connected with no socket\n", __func__);
}

void socket_on_spp_data(int instance, const uint8_t *bytes, int length)
{
    if (!bytes || length <= 0 || instance == SPP_INSTANCE_NONE)
        return;
    pthread_mutex_lock(&s_slotLock);
    for (int i = 0; i < SPP_BRIDGE_SLOTS; i++) {
        SppBridgeSlot *s = &s_slots[i];
        if (s->fd >= 0 && s->bound && !s->closeRequested && s->instance == instance) {
            // Sent under the lock so that the bridge thread cannot close the descriptor halfway.
            // Data for an instance without a slot is dropped.
            send_all(s->fd, bytes, length);
            break;
        }
    }
    pthread_mutex_unlock(&s_slotLock);
}

void socket_on_spp_disconnected(int instance)
{
    pthread_mutex_lock(&s_slotLock);
    for (int i = 0; i < SPP_BRIDGE_SLOTS; i++) {
        SppBridgeSlot *s = &s_slots[i];
        if (s->fd >= 0 && instance != SPP_INSTANCE_NONE && s->instance == instance && !s->closeRequested) {
            DLOGD("%s spp disconnected %d So close socket", __func__, instance);
            // The bridge thread closes it; shutting it down ends its reads now.
            s->instance = SPP_INSTANCE_NONE;
            s->closeRequested = 1;
            shutdown(s->fd, SHUT_RDWR);
            // Ends a wait_instance on this slot early, as it sees closeRequested.
            pthread_cond_broadcast(&s_instanceCond);
            pthread_mutex_unlock(&s_slotLock);
            wake_thread();
            return;
        }
    }
    pthread_mutex_unlock(&s_slotLock);
    DLOGE("%s error: uninited spp disconnected %d\n", __func__, instance);
}
