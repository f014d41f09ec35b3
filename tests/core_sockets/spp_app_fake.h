// Recording stand-in for the SPP application and the other application
// calls the sockets reach.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "stack/common/bd_addr.h"

struct SppCall {
    std::string what; // "connect", "disconnect", "send"
    BdAddr addr;
    int index;
    std::string data;
};

class SppAppFake {
public:
    static SppAppFake &get();
    void reset();
    void add(const SppCall &c);
    std::vector<SppCall> calls();
    // Waits until `n` calls of kind `what` were seen; true when they were.
    bool waitFor(const std::string &what, size_t n, int ms = 5000);
    size_t count(const std::string &what);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SppCall> calls_;
};
