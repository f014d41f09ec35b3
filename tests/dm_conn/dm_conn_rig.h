// Controller events and link flows shared by the ACL and synchronous
// connection tests, on top of the device-manager rig: event builders with
// the controller's parameter layouts, a parsed view of the commands the
// host sent, and the steps that bring a phone's link up either way.
#pragma once

#include "dm_fixture.h"

#include <cstdint>
#include <vector>

#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_prim.h"

namespace dmconn {

using dmtest::Bytes;
using dmtest::Up;

// One HCI command the host sent: opcode and parameter bytes.
struct Cmd {
    uint16_t opcode;
    Bytes params;
    uint8_t u8(size_t at) const { return params.at(at); }
    uint16_t u16(size_t at) const { return (uint16_t)(params.at(at) | (params.at(at + 1) << 8)); }
    uint32_t u32(size_t at) const { return (uint32_t)u16(at) | ((uint32_t)u16(at + 2) << 16); }
    Bytes addr() const { return Bytes(params.begin(), params.begin() + 6); }
};

const uint32_t kPhoneCod = 0x5A020C;

class DmConnTest : public dmtest::DmTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<Cmd> cmds();
    // Commands with this opcode among those sent since the last call.
    std::vector<Cmd> cmds_with(uint16_t opcode);
    // Upstream primitives of CLASS_DM (the user) and the audio indications
    // (the hands-free application shares the recording queue).
    std::vector<Up> dm_ups();
    std::vector<Bytes> audio_inds();

    void conn_request(const BdAddr &a, uint8_t linkType, uint32_t cod = kPhoneCod);
    void conn_complete(uint8_t status, uint16_t handle, const BdAddr &a, uint8_t encryption = 0);
    void disconn_complete(uint8_t status, uint16_t handle, uint8_t reason);
    void ext_features(uint8_t status, uint16_t handle, uint8_t page, uint8_t feat0);
    void role_change(uint8_t status, const BdAddr &a, uint8_t role);
    void mode_change(uint8_t status, uint16_t handle, uint8_t mode, uint16_t interval);
    void sync_complete(uint8_t status, uint16_t handle, const BdAddr &a, uint8_t linkType, uint8_t txInterval,
                       uint16_t rxLen, uint16_t txLen);

    // The phone pages: accepted, connected, page 1 of its features read.
    // Returns the commands and primitives of the whole exchange.
    void phone_pages(const BdAddr &a, uint16_t handle);
    // The head unit pages for the connection manager.
    void head_unit_pages(const BdAddr &a, uint16_t handle);

    std::vector<Up> pendingUps_;
};

} // namespace dmconn
