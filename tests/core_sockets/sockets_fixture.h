/*
 * Gives each test a running socket service rooted in its own TestRoot. SetUp goes through start(),
 * which sets the link property before the service starts and clears the recorded calls, log, mute
 * and SPP user. TearDown stops the service while started_ is true, so a test that stops it for
 * good clears the flag itself.
 */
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
#include "log_capture.h"
#include "test_root.h"

using LogLines = LogCapture;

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
        // A zero-length write returns 0 once a client is held, so it probes for the client without
        // putting a byte in its stream.
        return eventually([] { return dovra_socket_control_write("", 0) == 0; });
    }

    TestRoot root_;
    LogLines log_;
    bool started_ = false;
};
