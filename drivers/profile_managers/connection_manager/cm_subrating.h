// Sniff sub-rating of the profile links: each link's sets, and the ACL's
// sub-rating written from the links that are in sniff mode.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"

// 60, 61 and 62: `link` is the RFCOMM link id (with the server channel),
// the L2CAP channel id or the BNEP link id. The three sets (null: not
// given) are owned by the request.
struct CmSniffSubratingLinkReq {
    PrimType type;
    uint16_t link;
    uint8_t serverChannel;
    uint16_t *sniff;       // four words
    uint16_t *park;        // four words
    uint16_t *subrating;   // maximum latency, minimum remote and local timeout
    uint8_t priority;
};

void cmSniffSubratingReqSend(const BdAddr *addr);

void cmLinkSniffSubratingReqHandler(CmData *cm); // 60, 61, 62
void cmSniffSubratingReqHandler(CmData *cm);     // 63
void cmDmSniffSubratingCfmHandler(CmData *cm);
void cmDmSniffSubratingIndHandler(CmData *cm);
