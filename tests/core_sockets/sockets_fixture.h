#pragma once

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "core/command_channel.h"
#include "core/local_sockets.h"
#include "core/service_globals.h"
#include "core/spp_bridge.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "platform/sys_props.h"
#include "socket_client.h"
#include "spp_app_fake.h"
#include "test_root.h"

class LogLines {
public:
    LogLines() { plat_log_set_hook(&LogLines::hook); }
    ~LogLines() { plat_log_set_hook(nullptr); }
    static bool contains(const std::string &needle)
    {
        std::lock_guard<std::mutex> l(mu());
        for (const auto &s : lines())
            if (s.find(needle) != std::string::npos)
                return true;
        return false;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> l(mu());
        lines().clear();
    }

private:
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    static void hook(int, const char *, const char *text)
    {
        std::lock_guard<std::mutex> l(mu());
        lines().push_back(text);
    }
};

class SocketsTest : public ::testing::Test {
protected:
    void SetUp() override { start(nullptr); }
    void start(const char *linkMode)
    {
        hu_mkdirs(root_.at("/system"));
        if (linkMode)
            plat_property_set("persist.sys.kv.link", linkMode);
        SppAppFake::get().reset();
        LogLines::clear();
        clear_music_mute();
        g_sppUser = 2;
        ASSERT_EQ(dovra_socket_start(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_)
            dovra_socket_stop();
    }
    std::string at(const char *fixed) const { return root_.at(fixed); }

    // Waits until the listener has taken a client of a single-client socket.
    static bool controlClientTaken()
    {
        return eventually([] { return dovra_socket_control_write("", 0) == 0; });
    }

    TestRoot root_;
    LogLines log_;
    bool started_ = false;
};
