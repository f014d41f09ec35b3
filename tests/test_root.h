// A fresh temporary HU_ROOT for one test, removed afterwards.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class TestRoot {
public:
    TestRoot()
    {
        char tmpl[] = "/tmp/hux-test.XXXXXX";
        char *d = mkdtemp(tmpl);
        if (!d) {
            // Never fall back to a shared folder: the destructor removes the root whole.
            std::perror("TestRoot: mkdtemp");
            std::abort();
        }
        path_ = d;
        setenv("HU_ROOT", path_.c_str(), 1);
    }
    ~TestRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        unsetenv("HU_ROOT");
    }
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &path() const { return path_; }
    // Absolute path of a fixed system path under this root.
    std::string at(const std::string &fixed) const { return path_ + fixed; }

private:
    std::string path_;
};
