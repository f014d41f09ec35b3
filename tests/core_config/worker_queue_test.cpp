// Worker queues: order, busy worker, registration limit, refused puts.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/worker_queue.h"
#include "core/worker_queue_lock.h"

// Linked ahead of the service's archive: its put lock, failing while
// g_failPutLocks is set.
static std::atomic<bool> g_failPutLocks{false};

int worker_queue_put_lock(pthread_mutex_t *lock)
{
    return g_failPutLocks ? EINVAL : pthread_mutex_lock(lock);
}

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<long> g_seen;
bool g_gateOpen = true;
int g_busy;

void wait_seen(size_t n)
{
    std::unique_lock<std::mutex> l(g_mu);
    ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(10), [&] { return g_seen.size() >= n; }));
}

void record(long v)
{
    std::unique_lock<std::mutex> l(g_mu);
    g_busy = 1;
    g_cv.notify_all();
    g_cv.wait(l, [] { return g_gateOpen; });
    g_seen.push_back(v);
    g_busy = 0;
    g_cv.notify_all();
}

void pb_handler(void *data)
{
    long *p = (long *)data;
    record(*p);
    free(p);
}

void sbc_handler(void *record_, int value, void *data)
{
    record((long)(intptr_t)record_ * 1000 + value * 10 + (data ? 1 : 0));
}

long *boxed(long v)
{
    long *p = (long *)malloc(sizeof *p);
    *p = v;
    return p;
}

class WorkerQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(dovra_phonebook_init_msg(), 0);
        ASSERT_EQ(dovra_sbc_init_msg(), 0);
        std::lock_guard<std::mutex> l(g_mu);
        g_seen.clear();
        g_gateOpen = true;
    }
};

TEST_F(WorkerQueueTest, PhonebookEntriesRunInPutOrder)
{
    int id = dovra_phonebook_queue_init(pb_handler);
    ASSERT_GE(id, 0);
    for (long i = 0; i < 200; i++)
        ASSERT_EQ(dovra_phonebook_put_message(id, boxed(i)), 0);
    wait_seen(200);
    std::lock_guard<std::mutex> l(g_mu);
    for (long i = 0; i < 200; i++)
        EXPECT_EQ(g_seen[(size_t)i], i);
}

TEST_F(WorkerQueueTest, PutWhileBusyIsHandledAfterTheCurrentOne)
{
    int id = dovra_phonebook_queue_init(pb_handler);
    ASSERT_GE(id, 0);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_gateOpen = false;
    }
    ASSERT_EQ(dovra_phonebook_put_message(id, boxed(1)), 0);
    {
        std::unique_lock<std::mutex> l(g_mu);
        ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_busy == 1; }));
    }
    // The worker is inside the handler: these wait in the list.
    ASSERT_EQ(dovra_phonebook_put_message(id, boxed(2)), 0);
    ASSERT_EQ(dovra_phonebook_put_message(id, boxed(3)), 0);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_gateOpen = true;
        g_cv.notify_all();
    }
    wait_seen(3);
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_EQ(g_seen, (std::vector<long>{1, 2, 3}));
}

TEST_F(WorkerQueueTest, UnknownIdsAreRefused)
{
    EXPECT_EQ(dovra_phonebook_put_message(-1, nullptr), -1);
    EXPECT_EQ(dovra_phonebook_put_message(PHONEBOOK_MAX_HANDLERS, nullptr), -1);
    EXPECT_EQ(dovra_phonebook_put_message(PHONEBOOK_MAX_HANDLERS - 1, nullptr), -1); // not registered yet
}

TEST_F(WorkerQueueTest, SbcEntriesRunInOrderWithTheirArguments)
{
    dovra_sbc_set_handler(sbc_handler);
    int dummy;
    ASSERT_EQ(dovra_sbc_put_message((void *)(intptr_t)7, 3, &dummy), 0);
    ASSERT_EQ(dovra_sbc_put_message((void *)(intptr_t)8, 4, nullptr), 0);
    wait_seen(2);
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_EQ(g_seen, (std::vector<long>{7031, 8040}));
}

TEST_F(WorkerQueueTest, FailedPutReportsFailureAndRunsNothing)
{
    dovra_sbc_set_handler(sbc_handler);
    int id = dovra_phonebook_queue_init(pb_handler);
    ASSERT_GE(id, 0);
    g_failPutLocks = true;
    // The entry is freed inside (the leak checker of the sanitizer build
    // would report it otherwise); the data stays the caller's.
    EXPECT_EQ(dovra_sbc_put_message(nullptr, 1, nullptr), -1);
    long *data = boxed(5);
    EXPECT_EQ(dovra_phonebook_put_message(id, data), -1);
    g_failPutLocks = false;
    free(data);
    ASSERT_EQ(dovra_sbc_put_message((void *)(intptr_t)2, 2, nullptr), 0);
    wait_seen(1);
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_EQ(g_seen, (std::vector<long>{2020}));
}

// Registers until refused and puts one entry on the last id; what went wrong,
// or "" when ids 0..49 came in order, the next was refused and the entry ran.
std::string fill_registration_table()
{
    std::string faults;
    int n = 0;
    for (int id; (id = dovra_phonebook_queue_init(pb_handler)) >= 0; n++) {
        if (id != n)
            faults += "id " + std::to_string(id) + " as registration " + std::to_string(n) + "; ";
    }
    if (n != PHONEBOOK_MAX_HANDLERS)
        faults += std::to_string(n) + " registrations taken; ";
    if (dovra_phonebook_queue_init(pb_handler) != -1)
        faults += "a registration after refusal taken; ";
    if (dovra_phonebook_put_message(PHONEBOOK_MAX_HANDLERS - 1, boxed(49)) != 0)
        return faults + "the last id refused an entry; ";
    std::unique_lock<std::mutex> l(g_mu);
    if (!g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_seen == std::vector<long>{49}; }))
        faults += "the entry of the last id never ran; ";
    return faults;
}

void exit_with_table_faults()
{
    std::string faults = fill_registration_table();
    fprintf(stderr, "%s\n", faults.empty() ? "fifty registrations" : faults.c_str());
    fflush(stderr);
    _exit(faults.empty() ? 0 : 1);
}

// Registration never frees a slot, so the table is filled in a process of
// its own (the death test's child runs this test alone, from a fresh start).
TEST_F(WorkerQueueTest, FiftyFirstRegistrationRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_table_faults(), ::testing::ExitedWithCode(0), "fifty registrations");
}

} // namespace
