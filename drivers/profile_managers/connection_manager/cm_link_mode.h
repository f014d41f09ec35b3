// What each profile link (RFCOMM link, L2CAP channel, BNEP link) keeps for
// the low-power mode engine: the mode it last heard the ACL is in, the mode
// it asked for, and the sniff and park sets it gave with their priority.
#pragma once

#include <cstdint>

#define CM_LINK_MODE_ACTIVE 0u
#define CM_LINK_MODE_HOLD 1u
#define CM_LINK_MODE_SNIFF 2u
#define CM_LINK_MODE_PARK 3u
#define CM_LINK_SETS_PRIORITY_NONE 0xFFu

struct CmLinkLowPower {
    uint8_t currentMode;
    uint8_t requestedMode;
    uint8_t priority;            // of the sets below; CM_LINK_SETS_PRIORITY_NONE: the defaults
    uint16_t sniff[4];           // maximum and minimum interval, attempt, timeout
    uint16_t park[4];            // maximum and minimum beacon interval, two zero words
    uint8_t subrating;           // 1: a sub-rating set was given
    uint16_t subratingValues[3]; // maximum latency, minimum remote and local timeout
};

// A slot being filled or freed: both modes active, the sets copied from
// the defaults (sniff four words, park two beacon intervals), no priority.
void cmLinkLowPowerInit(CmLinkLowPower *lp, const uint16_t defaults[6]);
