// Flow and credit bookkeeping an RFCOMM link slot keeps for its data path:
// the writes waiting to go down, the frames waiting for their owner, and a
// modem-status report that came before the connection was up.
#pragma once

#include <cstdint>

struct CmDataReq;
struct RfcDataReadInd;
struct RfcControlInd;

#define CM_RFC_RING_SIZE 25
#define CM_RFC_HELD_WRITES 25
// Frames credited back in one read response.
#define CM_RFC_CREDIT_BATCH 12
// Waiting frames at which a link without credits stops the peer's multiplexer.
#define CM_RFC_RING_STOP 12

// Beside the slot's creditFlow, peerCredits (the frames we may still send:
// the peer's initial credits plus those received) and creditsToGive. Every
// field starts at zero, so a cleared slot is a fresh one.
struct CmRfcFlow {
    uint8_t indOutstanding; // 1: a CM_DATA_IND waits for the owner's CM_DATA_RES
    uint8_t ownFlowOff;     // 1: the peer's multiplexer was stopped with FCoff
    uint8_t peerFlowOff;    // 1: the peer stopped ours with FCoff
    // Writes waiting for a credit or for the peer's FCon, oldest first.
    CmDataReq *held[CM_RFC_HELD_WRITES];
    uint8_t heldFirst;
    uint8_t heldCount;
    // Frames waiting for the owner's CM_DATA_RES; an entry is null when free.
    RfcDataReadInd *ring[CM_RFC_RING_SIZE];
    uint16_t ringWrite;
    uint16_t ringRead;
    uint16_t ringCount;
    RfcControlInd *heldControl; // came while the connection was being set up
};

// Frees what the fields hold and clears them.
void cmRfcFlowReset(CmRfcFlow *flow);
