// Rig of the SDP task tests and the client fuzz target: both SDP tasks in
// this process, L2CAP's router and the requester (the connection manager's
// queue) as recording sinks, on the scheduler's test clock. The tests play
// L2CAP by posting its upstream primitives to task 12.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/l2cap/l2cap_prim.h"

namespace sdptest {

typedef std::vector<uint8_t> Bytes;

struct Rec {
    QueueId queue;
    MsgClass cls;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
    template <typename T> T *as() const { return static_cast<T *>(prim); }
};

inline BdAddr phone(uint32_t lap = 0x123456) { return BdAddr{lap, 0x9A, 0xBCDE}; }

class SdpRig {
public:
    // false when the scheduler did not start.
    bool start();
    void stop();
    void run();
    void advance_ms(uint32_t ms);

    // Requests of the requester (the builders of the request library and
    // the two without one).
    void search(const BdAddr &a, const Bytes &pattern, uint16_t maxRecords, QueueId from = 0);
    void attribute(const BdAddr &a, uint32_t handle, const Bytes &list, uint16_t maxBytes, QueueId from = 0);
    void search_attribute(const BdAddr &a, const Bytes &pattern, const Bytes &list, uint16_t maxBytes,
                          QueueId from = 0);
    void terminate(QueueId from = 0);
    void open_search(const BdAddr &a, QueueId from = 0);
    void close_search(QueueId from = 0);
    QueueId requester() const;

    // L2CAP's upstream primitives.
    void connect_cfm(const BdAddr &a, uint16_t cid, uint16_t result);
    void connect_ind(const BdAddr &a, uint16_t cid, uint16_t identifier);
    void config_ind(uint16_t cid, uint8_t identifier, const Bytes &options, uint8_t more = 0);
    // mtu 0: the confirm carries no MTU option.
    void config_cfm(uint16_t cid, uint16_t result, uint16_t mtu = 0);
    void write_cfm(uint16_t cid, uint16_t result = 0);
    // chunks > 1: the data arrives as a chain of that many links.
    void data_in(uint16_t cid, const Bytes &pdu, int chunks = 1);
    void disconnect_ind(uint16_t cid, uint16_t identifier = 9);
    void disconnect_cfm(uint16_t cid);

    // Drives a fresh client channel to open: connect confirm with `cid`,
    // the peer's plain configuration request, our request confirmed.
    void open_client_channel(uint16_t cid);

    // What the sinks took since the last call (freed by the rig).
    std::vector<Rec> down();
    std::vector<Rec> up();
    // Bytes of every L2caDataWriteReq among recs.
    static std::vector<Bytes> writes(const std::vector<Rec> &recs);
    static std::vector<Rec> of_type(const std::vector<Rec> &recs, PrimType type);
    static Bytes bytes(const uint8_t *p, uint16_t n) { return p ? Bytes(p, p + n) : Bytes(); }

private:
    SchedInstance *inst_ = nullptr;
    std::vector<Rec> kept_;
};

// SDP PDU: ID, transaction id, parameter length, parameters.
Bytes pdu(uint8_t id, uint16_t tid, const Bytes &params);
void be16(Bytes &b, uint16_t v);
uint16_t get_be16(const Bytes &b, size_t at);

} // namespace sdptest
