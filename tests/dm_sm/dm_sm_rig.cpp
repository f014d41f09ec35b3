/*
 * Plays the controller towards the security manager: event helpers lay out parameter bytes in wire
 * order and pass them to event(), while answers to host commands go through command_complete().
 * The set-up helpers write the manager's state or drive it by request and answer, then consume the
 * commands this caused. Upstream primitives gather in last_ups_, from which ups_of() draws one
 * type at a time.
 */
#include "dm_sm_rig.h"

#include <cstring>

#include "core/task_table.h"
#include "stack/dm/dm_lib.h"

namespace dmsm {

using dmtest::put16;
using dmtest::wire;

namespace {

void append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

} // namespace

void DmSmTest::auth_complete(uint8_t status, uint16_t handle)
{
    Bytes p = {status};
    put16(p, handle);
    event(0x06, p);
}

void DmSmTest::encryption_change(uint8_t status, uint16_t handle, uint8_t enabled)
{
    Bytes p = {status};
    put16(p, handle);
    p.push_back(enabled);
    event(0x08, p);
}

void DmSmTest::addr_event(uint8_t code, const BdAddr &a) { event(code, wire(a)); }

void DmSmTest::link_key_notification(const BdAddr &a, const uint8_t key[16], uint8_t type)
{
    Bytes p = wire(a);
    p.insert(p.end(), key, key + 16);
    p.push_back(type);
    event(0x18, p);
}

void DmSmTest::io_cap_response(const BdAddr &a, uint8_t io, uint8_t oob, uint8_t auth)
{
    Bytes p = wire(a);
    append(p, {io, oob, auth});
    event(0x32, p);
}

// Sends the value as two 16-bit halves, low half first: 0x00012345 goes out as 0x2345, then
// 0x0001.
void DmSmTest::user_confirm_request(const BdAddr &a, uint32_t value)
{
    Bytes p = wire(a);
    put16(p, (uint16_t)value);
    put16(p, (uint16_t)(value >> 16));
    event(0x33, p);
}

void DmSmTest::simple_pairing_complete(uint8_t status, const BdAddr &a)
{
    Bytes p = {status};
    append(p, wire(a));
    event(0x36, p);
}

void DmSmTest::complete_addr(uint16_t opcode, uint8_t status, const BdAddr &a)
{
    Bytes r = {status};
    append(r, wire(a));
    command_complete(opcode, r);
}

void DmSmTest::complete_status(uint16_t opcode, uint8_t status) { command_complete(opcode, {status}); }

// A failed ASSERT here ends only this helper; the calling test goes on.
void DmSmTest::enter_mode4()
{
    dmSendSmSetSecurityModeReq(4, 0);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x0C56);
    complete_status(0x0C56, 0);
    ASSERT_EQ(dmSm.mode, 4);
    dm_ups();
}

void DmSmTest::phone_connected(uint8_t mode, const BdAddr &a, uint16_t handle)
{
    // Only mode 4 goes through the command exchange; another mode is written straight into the
    // manager's state, so no command or confirmation arises.
    if (mode == 4)
        enter_mode4();
    else
        dmSm.mode = mode;
    phone_pages(a, handle);
    cmds();
}

void DmSmTest::post(void *prim)
{
    sched_post_message(dmQueue, CLASS_DM, prim);
    run();
}

void DmSmTest::add_device(PrimType type, const BdAddr &a, const uint8_t key[16], uint8_t keyType)
{
    DmSmAddDeviceReq *p = primNew<DmSmAddDeviceReq>(type);
    p->addr = a;
    p->updateKey = 1;
    memcpy(p->key, key, 16);
    p->keyType = keyType;
    post(p);
}

void DmSmTest::take()
{
    for (const Up &u : dm_ups())
        last_ups_.push_back(u);
}

// Primitives of other types stay held in their order: with A, B, A held, asking for A returns both
// and leaves B.
std::vector<Up> DmSmTest::ups_of(PrimType type)
{
    take();
    std::vector<Up> out, rest;
    for (const Up &u : last_ups_)
        (u.type() == type ? out : rest).push_back(u);
    last_ups_.swap(rest);
    return out;
}

} // namespace dmsm
