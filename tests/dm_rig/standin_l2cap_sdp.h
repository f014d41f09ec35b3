// The stand-in's L2CAP and SDP sides (standin_l2cap.cpp, standin_sdp.cpp):
// their request lines and their recorded primitives.
#pragma once

#include <cstring>
#include <utility>

#include "tests/dm_rig/standin_args.h"
#include "tests/dm_rig/standin_prim_table.h"

const StandinRequestTable &standinL2capRequests();
const StandinPrimTable &standinL2capPrimTable();
const StandinRequestTable &standinSdpRequests();
const StandinPrimTable &standinSdpPrimTable();

// A request row written as the builder, then its argument names.
inline StandinRequest standinRow(std::function<void(const StandinArgs &)> run, std::vector<std::string> args)
{
    return {std::move(args), std::move(run)};
}

// A scheduler-heap copy of the bytes (null when there are none), to pass with a primitive.
inline uint8_t *standinOwnedCopy(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty())
        return nullptr;
    auto *p = static_cast<uint8_t *>(sched_alloc(bytes.size()));
    memcpy(p, bytes.data(), bytes.size());
    return p;
}
