// Request library of RFCOMM: the connection manager's builders. Each
// rfcSend* fills one downward primitive from its arguments in field order
// and posts it to the rfc task; rfcRoute* are the same requests with the
// router's QueueId as requester, so that the answers pass the router. The
// start-up request alone goes through the router. The free functions
// release a primitive together with the buffers it owns.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_prim.h"

void rfcRouteInitReq(QueueId queue, uint16_t value);

void rfcSendRegisterReq(QueueId queue);
void rfcSendStartReq(const BdAddr *addr, uint16_t remotePsm, const RfcMuxParams *params, QueueId queue);
// params null: index 255 and frame size 0.
void rfcSendStartRes(uint8_t mux, uint8_t accept, const RfcMuxParams *params, QueueId queue);
void rfcSendCloseReq(uint8_t mux);
void rfcSendEstablishReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel);
void rfcSendEstablishRes(uint8_t mux, uint8_t channel, uint8_t accept);
void rfcSendReleaseReq(uint8_t mux, uint8_t channel);
void rfcSendFconReq(uint8_t mux);
void rfcSendFcoffReq(uint8_t mux);
// data: a MsgBlock chain (owned), null when length is 0.
void rfcSendDataReadRes(uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, MsgBlock *data);
void rfcSendDataWriteReq(uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, MsgBlock *data);
void rfcSendControlReq(uint8_t mux, uint8_t channel, uint8_t signals, uint8_t breakValue);
void rfcSendLineStatusReq(uint8_t mux, uint8_t channel, uint8_t error, uint8_t status);
void rfcSendParnegReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel, const RfcPnParams *params);
void rfcSendParnegRes(uint8_t mux, uint8_t channel, const RfcPnParams *params);
void rfcSendPortnegReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel, uint8_t query,
                       const RfcPortParams *port);
void rfcSendPortnegRes(uint8_t mux, uint8_t channel, const RfcPortParams *port);
// data: flat buffer of length bytes (owned).
void rfcSendTestReq(uint8_t mux, uint16_t length, uint8_t *data);

void rfcRouteRegisterReq();
void rfcRouteStartReq(const BdAddr *addr, uint16_t remotePsm, const RfcMuxParams *params);
void rfcRouteStartRes(uint8_t mux, uint8_t accept, const RfcMuxParams *params);
void rfcRouteCloseReq(uint8_t mux);
void rfcRouteEstablishReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel);
void rfcRouteEstablishRes(uint8_t mux, uint8_t channel, uint8_t accept);
void rfcRouteReleaseReq(uint8_t mux, uint8_t channel);
void rfcRouteFconReq(uint8_t mux);
void rfcRouteFcoffReq(uint8_t mux);
// data: a flat buffer (owned) wrapped in one MsgBlock; none when length is 0.
void rfcRouteDataReadRes(uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, uint8_t *data);
void rfcRouteDataWriteReq(uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, uint8_t *data);
void rfcRouteControlReq(uint8_t mux, uint8_t channel, uint8_t signals, uint8_t breakValue);
void rfcRouteParnegReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel, const RfcPnParams *params);
void rfcRouteParnegRes(uint8_t mux, uint8_t channel, const RfcPnParams *params);
void rfcRoutePortnegReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel, uint8_t query,
                        const RfcPortParams *port);
void rfcRoutePortnegRes(uint8_t mux, uint8_t channel, const RfcPortParams *port);

// One flat buffer owned by a new block (null for a null buffer).
MsgBlock *rfcBlockAround(uint8_t *data, uint16_t length);

// Frees a primitive of either direction with the data it owns: chains of
// types 24, 25 (and a flattened buffer), 26, flat buffers of 40 and 41.
void rfcFreePrim(void *prim);
