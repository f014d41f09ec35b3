// The L2CAP router (task 4): every request from above passes it on its way
// to L2CAP, it registers PSMs under its own QueueId, and it hands every
// upstream primitive to the right user by PSM or by CID.
#pragma once

#include <cstdint>

#define L2CAP_ROUTER_PSMS 32
#define L2CAP_ROUTER_ROUTES 32

struct L2capRouterPsm {
    uint8_t free;
    uint16_t queue;
    uint16_t psm;
};

struct L2capRouterRoute {
    uint8_t free;
    uint8_t disconnectRequested;
    uint16_t cid;
    uint16_t queue;
};

struct L2capRouter {
    L2capRouterPsm psms[L2CAP_ROUTER_PSMS];
    L2capRouterRoute routes[L2CAP_ROUTER_ROUTES];
};

void l2capRouterInit(void **inst);
void l2capRouterDeinit(void **inst);
void l2capRouterHandler(void **inst);
