// The SBC filter in its chain with the real SBC worker and the real local
// sockets under a test root: a client on the data socket reads the PCM and
// one on the control socket the stream announcements. SBC streams are made
// by sox and sbcenc, and decoded for reference by sbcdec.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apps/sbc_filter.h"
#include "core_sockets/socket_client.h"
#include "filter_doubles.h"
#include "log_capture.h"
#include "test_root.h"

struct SbcEncodeCase {
    unsigned rate;
    int channels;         // 1 or 2
    const char *mode;     // "mono", "dual", "stereo", "joint"
    int subbands;
    int blocks;
    bool snr;
    int bitpool;
    uint16_t mtu;
};

struct SbcStream {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> pcm;   // sbcdec's samples, little-endian
};

// The codec element {7, 6, 0, 0, A, B, min, max} of an encoding.
std::vector<uint8_t> elementFor(const SbcEncodeCase &c);

class SbcRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // sox's tone through sbcenc, and sbcdec's reference PCM; fails the test when a tool fails.
    SbcStream makeStream(const SbcEncodeCase &c, const char *name);
    // Media packets of at most `mtu` bytes: RTP header, frame count, frames.
    static std::vector<std::vector<uint8_t>> packetsOf(const SbcStream &s, uint16_t mtu);
    // One packet into the chain as the A2DP application hands it on.
    static void send(const std::vector<uint8_t> &packet);
    // The decoder's instance.
    static SbcFilterInst *decoder();
    std::string run(const std::string &command);

    TestRoot root_;
    LogCapture log_;
    SocketClient *data_ = nullptr;
    SocketClient *control_ = nullptr;
};
