// Pairing events of the controller and the security manager's own set-up
// steps, on top of the connection rig: the test plays the controller and
// answers each command the host sends.
#pragma once

#include "dm_conn_rig.h"

#include <cstdint>
#include <vector>

#include "stack/dm/dm_prim.h"
#include "stack/dm/dm_sm.h"

namespace dmsm {

using dmconn::Cmd;
using dmtest::Bytes;
using dmtest::Up;

class DmSmTest : public dmconn::DmConnTest {
protected:
    // Controller events.
    void auth_complete(uint8_t status, uint16_t handle);
    void encryption_change(uint8_t status, uint16_t handle, uint8_t enabled);
    void addr_event(uint8_t code, const BdAddr &a);   // PIN, link key, IO capability requests
    void link_key_notification(const BdAddr &a, const uint8_t key[16], uint8_t type);
    void io_cap_response(const BdAddr &a, uint8_t io, uint8_t oob, uint8_t auth);
    void user_confirm_request(const BdAddr &a, uint32_t value);
    void simple_pairing_complete(uint8_t status, const BdAddr &a);
    // Command Complete of a command whose return is status and address.
    void complete_addr(uint16_t opcode, uint8_t status, const BdAddr &a);
    void complete_status(uint16_t opcode, uint8_t status);

    // Security mode 4 through its command; the commands and answers are consumed.
    void enter_mode4();
    // The phone pages the head unit in this security mode (2 or 4); its
    // commands are consumed.
    void phone_connected(uint8_t mode, const BdAddr &a, uint16_t handle);
    void post(void *prim);
    void add_device(PrimType type, const BdAddr &a, const uint8_t key[16], uint8_t keyType);

    // Upstream primitives of one type since the last look.
    std::vector<Up> ups_of(PrimType type);
    std::vector<Up> last_ups_;
    void take();
};

} // namespace dmsm
