// Request library of BNEP: each builder allocates a CLASS_BNEP primitive and
// fills it; the caller posts it to bnepQueue.
#pragma once

#include <cstdint>

#include "stack/bnep/bnep_prim.h"

// flags: bits 15, 14, 13 become the local flags' bits 8, 9, 10.
BnepRegisterReq *bnepNewRegisterReq(const EtherAddr *local, uint16_t flags, uint16_t queue);
// addr's first word BNEP_LISTEN_WORD: listen for incoming connections.
BnepConnectReq *bnepNewConnectReq(uint32_t roleFlags, const EtherAddr *addr);
// data: a flat sched_alloc buffer of `length` bytes (may be null when 0),
// taken over and wrapped in one MsgBlock.
BnepDataReq *bnepNewDataReq(uint16_t id, uint16_t protocol, const EtherAddr *dst, const EtherAddr *src,
                            uint16_t length, uint8_t *data);
BnepDataReq *bnepNewMulticastDataReq(uint16_t id, uint16_t protocol, const EtherAddr *dst, const EtherAddr *src,
                                     uint16_t length, uint8_t *data);
BnepDisconnectReq *bnepNewDisconnectReq(uint16_t flags, uint16_t id);
