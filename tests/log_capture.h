// Collects the log lines written while an instance is alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/android_log.h"

class LogCapture {
public:
    LogCapture()
    {
        clear();
        plat_log_set_hook(hook);
    }
    ~LogCapture() { plat_log_set_hook(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    static void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }
    static std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> g(mu());
        return lines();
    }
    static bool contains(const std::string &part) { return count(part) > 0; }
    static bool has(const std::string &part) { return contains(part); }
    static int count(const std::string &part)
    {
        std::lock_guard<std::mutex> g(mu());
        int n = 0;
        for (const std::string &l : lines())
            n += l.find(part) != std::string::npos;
        return n;
    }

private:
    // Never destroyed: threads of the code under test (the bridge thread,
    // say) may still log while the process exits.
    static std::mutex &mu()
    {
        static std::mutex *m = new std::mutex;
        return *m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> *v = new std::vector<std::string>;
        return *v;
    }
    static void hook(int, const char *, const char *text)
    {
        std::lock_guard<std::mutex> g(mu());
        lines().push_back(text);
    }
};
