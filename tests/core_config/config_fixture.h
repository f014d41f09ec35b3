// A fresh root with /data/hux and an empty table for each test.
#pragma once

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "app_fakes.h"
#include "core/config_store.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "log_capture.h"
#include "test_root.h"

// Gives the store's tests a common base: a private root folder, direct access to the raw file, and
// two ways to read entries back. SetUp prepares folder, fake count and table; a test then writes
// through the store or puts text in place with writeFile, and compares what read(), readFile() or
// pythonRead() returns. IniEntry is the form in which entries are compared.
struct IniEntry {
    std::string section, key, value;
    bool operator==(const IniEntry &o) const { return section == o.section && key == o.key && value == o.value; }
};

// Lets GoogleTest print entries readably when a comparison fails.
inline std::ostream &operator<<(std::ostream &os, const IniEntry &e)
{
    return os << "[" << e.section << "] " << e.key << "=" << e.value;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hu_mkdirs(root_.at("/data/hux"));
        g_fakePairCount = -1;
        // Comes after the folder is made; with no file in the new root, loading clears what the
        // previous test left in the table.
        dovra_config_init();
    }

    std::string iniPath() const { return root_.at("/data/hux/bt_conf.ini"); }

    void writeFile(const std::string &text)
    {
        std::ofstream f(iniPath(), std::ios::binary | std::ios::trunc);
        f << text;
    }

    std::string readFile() const
    {
        std::ifstream f(iniPath(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Entries as Python's configparser reads the file.
    std::vector<IniEntry> pythonRead(bool *ok = nullptr) const
    {
        std::string cmd = std::string("/usr/bin/python3 ") + CONFIG_TEST_DIR + "/read_ini.py '" + iniPath() + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::vector<IniEntry> out;
        std::string all;
        char line[1024];
        while (p && fgets(line, sizeof line, p)) {
            std::string s(line);
            all += s;
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            // Splits section, key and value at the first two tabs; a line with fewer tabs, such as
            // a Python error message, is no entry but stays in the failure text.
            size_t t1 = s.find('\t'), t2 = t1 == std::string::npos ? t1 : s.find('\t', t1 + 1);
            if (t2 == std::string::npos)
                continue;
            out.push_back({s.substr(0, t1), s.substr(t1 + 1, t2 - t1 - 1), s.substr(t2 + 1)});
        }
        int rc = p ? pclose(p) : -1;
        if (ok)
            *ok = rc == 0;
        EXPECT_EQ(rc, 0) << all;
        return out;
    }

    std::string read(int section, const char *key)
    {
        char buf[CONFIG_VALUE_MAX + 1];
        dovra_config_read(section, key, buf, sizeof buf);
        return buf;
    }

    TestRoot root_;
};


