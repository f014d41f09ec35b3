// What the SDP client and server share on an L2CAP channel: the answer to a
// peer's configuration request and the own configuration request.
#pragma once

#include <cstdint>

#include "stack/l2cap/l2cap_prim.h"

// Answers the peer's configuration request with L2caConfigRes. *outMtu gets
// 672 or the peer's acceptable MTU. An MTU below 48 is answered result 1
// with 48, a flow specification other than best effort with the best-effort
// counter-proposal and result 2. Returns 1 when the peer direction is done.
int sdpAnswerConfigInd(const L2caConfigInd *ind, uint16_t *outMtu);
// Our configuration request: the MTU option only when inMtu is not 672.
void sdpSendOwnConfig(uint16_t cid, uint16_t inMtu);
// Frees a primitive as it comes from L2CAP: a data read's chain included.
void sdpFreeL2capPrim(void *prim);
