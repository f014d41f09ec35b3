// Rig of the BNEP tests and fuzz target: the real BNEP task in this process
// between recording queues at the L2CAP primitive level (the L2CAP router's
// queue takes what BNEP sends down), the user's (the connection manager's)
// and the device manager's queues, a listener queue, and the scheduler's test
// clock. L2CAP's upstream primitives are posted to BNEP as the router would.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "stack/bnep/bnep_prim.h"
#include "stack/common/bd_addr.h"

namespace bneptest {

typedef std::vector<uint8_t> Bytes;

struct Rec {
    QueueId queue;
    MsgClass cls;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
    template <typename T> T *as() const { return static_cast<T *>(prim); }
};

// Our device and two phones.
BdAddr local_bd();
BdAddr peer_bd(int n = 0);
EtherAddr ether(const BdAddr &a);
EtherAddr ether_bytes(const Bytes &six);
Bytes bytes_of(const EtherAddr &e);

// Role-flag sets the tests use.
constexpr uint16_t PANU_TO_NAP = 0x0080 | 0x0002;   // local PANU, remote NAP
constexpr uint16_t NAP_TO_PANU = 0x0020 | 0x0008;   // local NAP, remote PANU
constexpr uint16_t LISTEN_PANU = 0x8000 | 0x0080 | 0x0002 | 0x0004 | 0x0008;
constexpr uint16_t LISTEN_NAP = 0x8000 | 0x0020 | 0x0008;

class Rig {
public:
    // Starts the scheduler with the table; the task registers nothing yet.
    void start();
    void stop();
    void run();
    void advance_ms(uint32_t ms);

    void post(void *bnepPrim);
    void l2cap(void *prim);
    // BnepRegisterReq with our address, flags (bits 13-15) and the user.
    void register_user(uint16_t flags);
    void connect_req(uint32_t roleFlags, const EtherAddr &addr);
    void listen(uint32_t roleFlags);

    // L2CAP upstream primitives.
    void connect_cfm(const BdAddr &a, uint16_t cid, uint16_t result);
    void connect_ind(const BdAddr &a, uint16_t cid, uint16_t identifier);
    // The peer's configuration request (options as on air).
    void config_ind(uint16_t cid, const Bytes &options, uint8_t more = 0);
    void config_cfm(uint16_t cid, uint16_t result);
    void write_cfm(uint16_t cid);
    // A received packet, split over two blocks when longer than one byte.
    void data_in(uint16_t cid, const Bytes &packet);
    void disconnect_ind(uint16_t cid, uint16_t identifier);
    void disconnect_cfm(uint16_t cid);

    // What the queues took since the last call of each.
    std::vector<Rec> down();
    std::vector<Rec> user();
    std::vector<Rec> dm();
    std::vector<Rec> listener();
    // The packets of the data writes among the recorded down primitives
    // (header blocks read out as they leave), each write confirmed.
    std::vector<Bytes> writes(uint16_t cid);

    // An outgoing connection driven to the point where BNEP has sent its
    // setup request; returns the CID and leaves the request unconfirmed.
    uint16_t open_out(const BdAddr &a, uint16_t roleFlags, uint16_t cid);
    // An incoming channel accepted and configured (waiting for the setup).
    void open_in(const BdAddr &a, uint16_t cid);
    // A connection brought to connected: PANU to a NAP peer.
    uint16_t connected_panu(const BdAddr &a, uint16_t cid);

    QueueId listenerQueue() const;
    std::vector<Rec> kept;
    // Down primitives other than writes that writes() passed over.
    std::vector<Rec> passed;
};

Bytes mtu_option(uint16_t mtu);
// The chain's bytes.
Bytes chain_bytes(MsgBlock *chain);
void free_rec(Rec &r);

} // namespace bneptest
