// The profile links as the mode engine sees them: one view over the
// RFCOMM, L2CAP and BNEP slots of cmData, in that order.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"

struct CmModeLink {
    uint8_t kind;              // CM_KIND_RFC, _L2CA or _BNEP
    uint8_t index;             // slot
    uint32_t state;
    const BdAddr *addr;
    CmLinkLowPower *lp;
    bool hasSco;
};

// The slot of a kind and index; false when there is none.
bool cmModeLinkGet(CmData *cm, uint8_t kind, uint8_t index, CmModeLink *out);
bool cmModeLinkConnected(const CmModeLink &l);
bool cmModeLinkConnectStart(const CmModeLink &l);
bool cmModeLinkReleaseStart(const CmModeLink &l);
// The link's mode-change indication to its owner.
void cmModeLinkIndSend(CmData *cm, const CmModeLink &l, uint8_t mode, uint8_t result, uint16_t interval);
// Posts the link's own mode-change request (80, 87 or 92) for the mode.
void cmModeLinkReqPost(CmData *cm, const CmModeLink &l, uint8_t mode);

// Connected links to the address of the kinds in the mask (CM_LINKS_*:
// L2CAP channels, RFCOMM links, BNEP links); every kind for the second.
int cmLinkCount(CmData *cm, const BdAddr *addr, uint32_t kinds);
int cmLinkCountAll(CmData *cm, const BdAddr *addr);

// Every link to the address, RFCOMM first, then L2CAP, then BNEP; the
// visitor returns false to stop.
template <typename F> void cmModeLinksOf(CmData *cm, const BdAddr *addr, F visit)
{
    const uint8_t counts[3] = {CM_RFC_SLOTS, CM_L2CA_SLOTS, CM_BNEP_SLOTS};
    for (uint8_t kind = 0; kind < 3; kind++) {
        for (uint8_t i = 0; i < counts[kind]; i++) {
            CmModeLink l;
            if (cmModeLinkGet(cm, kind, i, &l) && !deviceAddrIsZero(l.addr) && deviceAddrEqual(l.addr, addr) &&
                !visit(l))
                return;
        }
    }
}
