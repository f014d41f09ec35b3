/*
 * Records what the bridge asks of the SPP application so that tests can check it. connect_spp,
 * disconnect_spp and send_spp_data pass a call to add() and return 1; add() stores it under the
 * mutex and wakes waitFor(), with which a test waits for the bridge thread. Calls pile up until
 * reset().
 */
#include "spp_app_fake.h"

#include "apps/spp_app.h"
#include "core/command_channel.h"

std::atomic<uint8_t> g_sppUser{2};

// Never destroyed: the bridge thread that calls it runs to the end of the process.
SppAppFake &SppAppFake::get()
{
    static SppAppFake *f = new SppAppFake;
    return *f;
}

void SppAppFake::reset()
{
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
}

void SppAppFake::add(const SppCall &c)
{
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(c);
    cv_.notify_all();
}

std::vector<SppCall> SppAppFake::calls()
{
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
}

size_t SppAppFake::count(const std::string &what)
{
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const SppCall &c : calls_)
        n += c.what == what;
    return n;
}

bool SppAppFake::waitFor(const std::string &what, size_t n, int ms)
{
    std::unique_lock<std::mutex> l(mu_);
    // The predicate recounts the whole list under the lock, so calls made before the wait count
    // too and a spurious wake-up does no harm.
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
        size_t k = 0;
        for (const SppCall &c : calls_)
            k += c.what == what;
        return k >= n;
    });
}

int connect_spp(BdAddr addr)
{
    SppAppFake::get().add({"connect", addr, -1, ""});
    return 1;
}

int disconnect_spp(int index)
{
    SppAppFake::get().add({"disconnect", BdAddr{}, index, ""});
    return 1;
}

int send_spp_data(int index, int length, const uint8_t *data)
{
    // Copies the bytes by length, so zeros are kept and the record outlives the caller's buffer.
    SppAppFake::get().add({"send", BdAddr{}, index, std::string((const char *)data, (size_t)length)});
    return 1;
}

int pbap_getPairListCount()
{
    return 0;
}

int pbap_readRemoteName(uint32_t, uint32_t)
{
    return 0;
}
