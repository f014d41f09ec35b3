/*
 * Plays the controller for the connection tests: each event helper packs its arguments into the
 * byte layout of one HCI event and hands it to the device manager. What the host does in return is
 * read back as parsed commands and as upstream primitives. Both kinds of primitive share one
 * recording queue, so dm_ups() and audio_inds() each take their own and leave the rest in
 * pendingUps_ for the other. Reading takes things away, so a test drains the set-up traffic before
 * the step it checks. phone_pages() and head_unit_pages() chain the events that bring a link up.
 */
#include "dm_conn_rig.h"

#include "apps/hfp_app.h"
#include "stack/dm/dm_lib.h"

namespace dmconn {

using dmtest::put16;
using dmtest::wire;

namespace {

void append(Bytes &to, const Bytes &from)
{
    for (uint8_t x : from)
        to.push_back(x);
}

} // namespace

void DmConnTest::SetUp()
{
    DmTest::SetUp();
    // Audio indications land in the same queue as the user's primitives, which is why they are
    // sorted by class later.
    hfpAppQueue = dmtest::g_userQueue;
    register_user();
    // Drops what the registration produced, so a test starts with an empty queue.
    ups();
}

void DmConnTest::TearDown()
{
    hfpAppQueue = QUEUE_ID_NONE;
    pendingUps_.clear();
    DmTest::TearDown();
}

std::vector<Cmd> DmConnTest::cmds()
{
    std::vector<Cmd> out;
    for (const Bytes &b : commands())
        out.push_back({dmtest::opcode_of(b), Bytes(b.begin() + 3, b.end())});
    return out;
}

std::vector<Cmd> DmConnTest::cmds_with(uint16_t opcode)
{
    std::vector<Cmd> out;
    // cmds() empties the record, so commands with other opcodes are lost to later calls.
    for (const Cmd &c : cmds())
        if (c.opcode == opcode)
            out.push_back(c);
    return out;
}

std::vector<Up> DmConnTest::dm_ups()
{
    // New primitives go behind those kept from earlier calls, which preserves their order of
    // arrival.
    for (const Up &u : ups())
        pendingUps_.push_back(u);
    std::vector<Up> out, rest;
    for (const Up &u : pendingUps_)
        (u.cls == CLASS_DM ? out : rest).push_back(u);
    pendingUps_.swap(rest);
    return out;
}

std::vector<Bytes> DmConnTest::audio_inds()
{
    for (const Up &u : ups())
        pendingUps_.push_back(u);
    std::vector<Bytes> out;
    std::vector<Up> rest;
    for (const Up &u : pendingUps_) {
        if (u.cls == HF_PRIM) {
            const uint8_t *p = static_cast<const uint8_t *>(u.prim);
            // Copies the raw bytes, so the caller can compare an indication without its type.
            out.push_back(Bytes(p, p + sizeof(HF_AUDIO_EXT_IND_T)));
        } else {
            rest.push_back(u);
        }
    }
    pendingUps_.swap(rest);
    return out;
}

void DmConnTest::conn_request(const BdAddr &a, uint8_t linkType, uint32_t cod)
{
    Bytes p = wire(a);
    // The class of device goes out low byte first: 0x5A020C becomes 0C 02 5A.
    p.push_back((uint8_t)cod);
    p.push_back((uint8_t)(cod >> 8));
    p.push_back((uint8_t)(cod >> 16));
    p.push_back(linkType);
    event(0x04, p);
}

void DmConnTest::conn_complete(uint8_t status, uint16_t handle, const BdAddr &a, uint8_t encryption)
{
    Bytes p = {status};
    put16(p, handle);
    append(p, wire(a));
    // Link type 1 is ACL; synchronous links are reported through sync_complete() instead.
    p.push_back(1);
    p.push_back(encryption);
    event(0x03, p);
}

void DmConnTest::disconn_complete(uint8_t status, uint16_t handle, uint8_t reason)
{
    Bytes p = {status};
    put16(p, handle);
    p.push_back(reason);
    event(0x05, p);
}

void DmConnTest::ext_features(uint8_t status, uint16_t handle, uint8_t page, uint8_t feat0)
{
    Bytes p = {status};
    put16(p, handle);
    p.push_back(page);
    // The highest page the remote device has. The page asked for comes before it, and eight
    // feature bytes follow, with just the first one chosen by the caller.
    p.push_back(1);
    p.push_back(feat0);
    for (int i = 1; i < 8; i++)
        p.push_back(0);
    event(0x23, p);
}

void DmConnTest::role_change(uint8_t status, const BdAddr &a, uint8_t role)
{
    Bytes p = {status};
    append(p, wire(a));
    p.push_back(role);
    event(0x12, p);
}

void DmConnTest::mode_change(uint8_t status, uint16_t handle, uint8_t mode, uint16_t interval)
{
    Bytes p = {status};
    put16(p, handle);
    p.push_back(mode);
    put16(p, interval);
    event(0x14, p);
}

void DmConnTest::sync_complete(uint8_t status, uint16_t handle, const BdAddr &a, uint8_t linkType,
                               uint8_t txInterval, uint16_t rxLen, uint16_t txLen)
{
    Bytes p = {status};
    put16(p, handle);
    append(p, wire(a));
    p.push_back(linkType);
    p.push_back(txInterval);
    p.push_back(2);   // retransmission window
    put16(p, rxLen);
    put16(p, txLen);
    p.push_back(2);   // air mode: transparent
    event(0x2C, p);
}

void DmConnTest::phone_pages(const BdAddr &a, uint16_t handle)
{
    // The order is the controller's: the accept has to be answered before the connection
    // completes, and the feature read starts from that completion.
    conn_request(a, 1);
    command_status(0x0409, 0);
    conn_complete(0, handle, a);
    command_status(0x041C, 0);
    ext_features(0, handle, 1, 0x01);
}

void DmConnTest::head_unit_pages(const BdAddr &a, uint16_t handle)
{
    // The open request makes the connection manager a user of the link, unlike phone_pages(),
    // which leaves it without one.
    dmSendAclOpenReq(&a);
    run();
    command_status(0x0405, 0);
    conn_complete(0, handle, a);
    command_status(0x041C, 0);
    ext_features(0, handle, 1, 0x01);
}

} // namespace dmconn
