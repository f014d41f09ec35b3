// The multiplexer machine's L2CAP configuration actions: the MTU (frame size
// + 5) and, through the flow specification's token rate, a baud rate, in
// both directions. arg1 is the RfcMux, arg2 the RfcEventArg.
#pragma once

#include <cstdint>

#include "stack/l2cap/l2cap_prim.h"

struct RfcMux;

// L2caConfigReq for our side: MTU and, with a baud-rate index, its rate.
void rfcMuxConfigReq(const RfcMux *mux, uint16_t mtu);
// Flow specification of service type 1 carrying the index's token rate.
void rfcFlowSpecOf(uint8_t baud, L2capFlowSpec *out);

uint16_t rfcMuxA_l2capUp(void *mux, void *arg);
uint16_t rfcMuxA_configInd(void *mux, void *arg);
uint16_t rfcMuxA_startAnswerConfig(void *mux, void *arg);
uint16_t rfcMuxA_configCfm(void *mux, void *arg);
uint16_t rfcMuxA_configFailed(void *mux, void *arg);
uint16_t rfcMuxA_reconfig(void *mux, void *arg);
