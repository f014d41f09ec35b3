// An accepted link coming up on an ACL that other links already use takes
// the ACL's present mode as its own; its channel side then asks for active
// when that is sniff or park, as a link's own request would.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

struct CmData;
struct CmLinkLowPower;

// Notes the mode of the ACL to the address (active without an ACL record)
// as the link's current mode and returns it.
uint8_t cmAcceptModeNote(CmData *cm, const BdAddr *addr, CmLinkLowPower *lp);
