// The CM rig with a started CM and BNEP registered by a requester, BNEP's
// answers built field by field, and the DM answers of the BNEP exchanges.
#pragma once

#include <vector>

#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "tests/cm_core/cm_rig.h"

extern const BdAddr kPhone;
extern const BdAddr kOther;
// Role flags: local PANU to remote NAP.
constexpr uint32_t kPanuToNap = BNEP_F_LOCAL_PANU | BNEP_F_REMOTE_NAP;
constexpr uint16_t kLinkId = 0x0041;

class BnepRig : public CmRig {
protected:
    void SetUp() override;

    QueueId requester() const { return sppAppQueue; }
    // Requests.
    void connect(const BdAddr &addr, uint32_t flags = kPanuToNap);
    void accept(uint32_t flags, uint32_t classBits);
    void cancelAccept();
    void cancel(const BdAddr &addr);
    void disconnect(uint16_t linkId);
    // BNEP's answers.
    void bnepCfm(uint16_t result);
    void bnepInd(uint16_t status, uint16_t id, const BdAddr &addr, uint16_t remote = BNEP_ROLE_NAP,
                 uint16_t local = BNEP_ROLE_PANU);
    void bnepDisconnectInd(uint16_t id, uint16_t reason);
    // DmWriteLinkPolicyCfm for the address.
    void policyCfm(const BdAddr &addr);
    // A DM answer, then the clock-offset refreshes that follow a connect's
    // end answered as the device manager does.
    void dmAnswer(PrimType type, uint8_t status);
    void settle();
    // An ACL record (a device with a link), with a connected RFCOMM link
    // when others is set.
    void device(const BdAddr &addr, bool others);
    // A whole outgoing connect on a device without other links.
    void connected(const BdAddr &addr, uint16_t id = kLinkId);

    std::vector<RigMsg> up(PrimType type);
    std::vector<RigMsg> bnepSent(PrimType type);
    std::vector<RigMsg> dmOf(PrimType type);
    bool locksFree() const { return !cm()->dmLockHeld && !cm()->serviceLockHeld; }
    bnepConnection &slot(int i) { return cm()->bnepVar.connectVar[i]; }

private:
    std::vector<const void *> answered_;
};

// The fields of one CM_BNEP_CONNECT_IND.
struct ConnectInd {
    uint8_t result;
    uint16_t linkId;
    uint16_t remoteRole;
    uint16_t localRole;
    uint16_t frameSize;
    bool operator==(const ConnectInd &) const = default;
};
ConnectInd connectInd(const RigMsg &m);
void PrintTo(const ConnectInd &c, std::ostream *os);
