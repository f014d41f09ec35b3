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
// Frames credited back in one read response; also the ring fill at which
// the multiplexer is stopped on a link without credits.
#define CM_RFC_CREDIT_BATCH 12

struct CmRfcFlow {
    uint8_t creditFlow;     // credit-based flow control (from the parameter negotiation)
    uint8_t indAllowed;     // 1: no CM_DATA_IND is outstanding at the owner
    uint8_t ownFlowOn;      // 1: the peer has not been stopped with FCoff
    uint8_t peerFlowOn;     // 1: the peer has not stopped us with FCoff
    uint16_t sendCredits;   // frames we may still send
    uint16_t creditsToGive; // frames consumed whose credit has not gone back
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

// Frees what the fields hold and puts them to their initial values (also
// for fields that were only zeroed).
void cmRfcFlowReset(CmRfcFlow *flow);
