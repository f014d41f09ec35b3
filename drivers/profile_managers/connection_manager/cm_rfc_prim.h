// The RFCOMM channel side's own messages: the requests that have no
// builder of the primitive set, and the answers it posts upward.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/common_lib.h"
#include "stack/common/bd_addr.h"

// 79 CM_UNREGISTER_REQ and 123 CM_FREE_SERVER_CHANNEL_REQ.
struct CmServerChannelReq {
    PrimType type;
    uint8_t serverChannel;
};

// 81 CM_CONNECT_EXT_REQ: the layout of CM_CONNECT_REQ with the remote
// server channel in the place of the record handle.
using CmConnectExtReq = CmConnectReq;

struct CmRegisterCfm { // 0x8003
    PrimType type;
    uint8_t serverChannel; // 0xFF none
    uint8_t result;
};

struct CmConnectCfm { // 0x8001
    PrimType type;
    BdAddr addr;
    uint8_t result;
    uint8_t linkId;
    uint8_t serverChannel;
    uint16_t maxFrameSize;
    uint8_t portParamsGiven;
    RfcPortParams portParams;
    uint16_t cause;
    uint8_t causeKind;
};

struct CmConnectAbleCfm { // 0x8002
    PrimType type;
    BdAddr addr;
    uint8_t result;
    uint8_t linkId;
    uint8_t serverChannel;
    uint16_t maxFrameSize;
    uint16_t cause;
    uint8_t causeKind;
};

struct CmDisconnectInd { // 0x8004
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint8_t result;
    uint16_t cause;
    uint8_t causeKind;
};

struct CmRfcIncomingInd { // 0x8045
    PrimType type;
    BdAddr addr;
};

CmServerChannelReq *cmBuildUnregisterReq(uint8_t serverChannel);
CmServerChannelReq *cmBuildFreeServerChannelReq(uint8_t serverChannel);
CmConnectExtReq *cmBuildConnectExtReq(uint16_t queue, uint8_t localServerChannel, uint8_t remoteServerChannel,
                                      uint16_t maxFrameSize, uint16_t security, BdAddr addr);
