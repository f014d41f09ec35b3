// The recording connection manager of the security controller's tests and
// fuzz target: every request the controller sends to it, whether through
// the security-side senders or as a built CM_PRIM message on cmQueue, is
// kept as one CmCall in arrival order.
#pragma once

#include <cstdint>
#include <vector>

#include "stack/common/bd_addr.h"

namespace sctest {

struct CmCall {
    uint16_t type;                 // CM_PRIM request type
    BdAddr addr;                   // zero when the request names none
    uint32_t v[6];                 // the further arguments in order
    std::vector<uint8_t> bytes;    // key or PIN bytes
};

// Recorded since the last take; the record is emptied.
std::vector<CmCall> cmTake();
void cmRecord(const CmCall &c);
void cmClear();

} // namespace sctest
