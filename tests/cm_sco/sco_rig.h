// The CM rig with a started CM, ACL records and profile-link slots set up
// as the channel sides leave them, and the SCO exchanges' DM answers.
#pragma once

#include <initializer_list>

#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "tests/cm_core/cm_rig.h"

extern const BdAddr kPhone;
extern const BdAddr kOther;

class ScoRig : public CmRig {
protected:
    void SetUp() override;

    // An ACL record as the ACL side fills it; features all set unless given.
    CmAclRecord &acl(const BdAddr &addr, uint8_t role = 0, const uint8_t *features = nullptr);
    // RFCOMM slot in rfcConnected_s owned by hfpAppQueue.
    theLogicalLink &rfcLink(int slot, const BdAddr &addr, uint8_t linkId = 1, uint8_t channel = 3);
    l2CaConnection &l2caLink(int slot, const BdAddr &addr, uint16_t cid);
    bnepConnection &bnepLink(int slot, const BdAddr &addr, uint16_t linkId);

    // CM_RFC_SCO_CONNECT_REQ with entries of these packet types (bandwidth
    // 8000, latency 13, voice 0x0060, retransmission 2).
    void scoConnect(std::initializer_list<uint32_t> packetTypes, uint8_t index = 0, uint8_t allowAnother = 0,
                    uint8_t linkId = 1, uint8_t channel = 3);
    // The DmSyncConnectReq the CM sent next (after the vendor step); null when none.
    const DmSyncConnectReq *syncConnectReq();
    void syncConnectCfm(PrimType type, uint8_t status, uint16_t handle, const BdAddr &addr = kPhone);
    void syncDisconnect(PrimType type, uint8_t statusOrReason, uint16_t handle);
    void prepare(uint8_t linkId = 1, uint8_t channel = 3);
    // The device offers a synchronous link (DmSyncConnectInd).
    void offer(const BdAddr &addr);
    // The DM requests of a type the CM sent since the last take.
    std::vector<RigMsg> dmOf(PrimType type);
    std::vector<RigMsg> upOf(PrimType type, QueueId queue = hfpAppQueue);
    bool dmLockFree() const { return cm()->dmLockHeld == 0; }
};
