// Request library of L2CAP: each builder allocates a CLASS_L2CAP primitive,
// fills it and posts it to the router. The free functions release a
// primitive together with the buffers it owns.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"
#include "stack/l2cap/l2cap_prim.h"

void l2caSendRegisterReq(uint16_t psm, uint16_t queue);
void l2caSendConnectReq(const BdAddr *addr, uint16_t psm, uint16_t remotePsm);
void l2caSendConnectRes(uint16_t cid, uint16_t identifier, uint16_t response);
// flow may be null; it is copied only with L2CA_OPT_FLOW.
void l2caSendConfigReq(uint16_t cid, uint16_t options, uint16_t mtu, const L2capFlowSpec *flow,
                       uint16_t flushTimeout, uint8_t more);
// The options buffer passes to L2CAP.
void l2caSendConfigRes(uint16_t cid, uint16_t identifier, uint16_t optionsLength, uint8_t *options,
                       uint16_t result, uint8_t more);
// length 0: data is a MsgBlock chain; otherwise a flat buffer. Owned.
void l2caSendDataWriteReq(uint16_t cid, uint16_t length, void *data);
void l2caSendDisconnectReq(uint16_t cid);
void l2caSendDisconnectRes(uint16_t identifier, uint16_t cid);
void l2caSendPsmFlagSetReq(uint16_t psm, uint16_t queue);
void l2caSendPsmFlagClearReq(uint16_t psm, uint16_t queue);

// Posts a primitive to the router.
void l2caRouterPost(void *prim);


void l2caFreeDownPrim(void *prim);
void l2caFreeUpPrim(void *prim);
// Either direction, by type.
void l2caFreePrim(void *prim);
// As l2caFreePrim, for the router's users other than the connection
// manager: their data indications hold a MsgBlock chain whatever the length.
void l2caFreeChainPrim(void *prim);
