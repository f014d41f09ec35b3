// The real connection manager and the real security controller together on
// the CM's rig: a bonded phone's link-key request is answered from its
// record through the CM to the device manager.
#include "tests/cm_core/cm_rig.h"

#include <cstring>
#include <memory>

#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "platform/hu_root.h"
#include "stack/common/sc_db_file.h"
#include "tests/test_root.h"

namespace {

const BdAddr kPhone{0x123456, 0x5E, 0x1A2B};

class CmScTogether : public CmRig {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<TestRoot>();
        ASSERT_EQ(hu_mkdirs(root_->at("/data/hux")), 0);
        g_rigRealSc = true;
        CmRig::SetUp();
        startUp();
        answerDm();
    }
    void TearDown() override
    {
        CmRig::TearDown();
        g_rigRealSc = false;
        root_.reset();
    }

    // Answers what the security controller's start-up asks of the device
    // manager through the CM; other requests are left unanswered.
    void answerDm()
    {
        for (int guard = 0; guard < 32; ++guard) {
            RigMsg m = nextDm();
            if (!m.payload)
                return;
            if (m.type() == OP_READ_LOCAL_VERSION) {
                dmLocalVersion(0, 6, 0);
            } else if (m.type() == 0x1009) {
                dmStatus(DM_READ_BD_ADDR_CFM, 0);
            } else if (m.type() == DM_SM_SET_SECURITY_MODE_REQ) {
                DmSmSetSecurityModeCfm *c = (DmSmSetSecurityModeCfm *)sched_zalloc(sizeof(DmSmSetSecurityModeCfm));
                c->type = DM_SM_SET_SECURITY_MODE_CFM;
                c->success = 1;
                c->mode = m.as<DmSmSetSecurityModeReq>()->mode;
                c->encryption = 1;
                dmRaw(c);
            }
            run();
        }
    }

    std::unique_ptr<TestRoot> root_;
};

TEST_F(CmScTogether, LinkKeyRequestAnsweredFromTheRecord)
{
    ScDbRecord rec{};
    rec.addr = kPhone;
    rec.inUse = 1;
    rec.status = 16;
    for (int i = 0; i < 16; ++i)
        rec.linkKey[i] = (uint8_t)(0xA0 + i);
    std::strcpy(rec.name, "Phone");
    rec.linkKeyType = 4;
    scDbWrite(&kPhone, &rec);

    DmSmSspLinkKeyRequestInd *ind = (DmSmSspLinkKeyRequestInd *)sched_zalloc(sizeof(DmSmSspLinkKeyRequestInd));
    ind->type = DM_SM_SSP_LINK_KEY_REQUEST_IND;
    ind->addr = kPhone;
    ind->mitmNeeded = 0;
    ind->remoteSsp = 1;
    dmRaw(ind);
    run();
    RigMsg m = nextDm();
    ASSERT_NE(m.payload, nullptr);
    ASSERT_EQ(m.type(), DM_SM_SSP_LINK_KEY_REQUEST_RES);
    const DmSmSspLinkKeyRequestRes *res = m.as<DmSmSspLinkKeyRequestRes>();
    EXPECT_TRUE(deviceAddrEqual(&res->addr, &kPhone));
    EXPECT_EQ(res->keyType, 4);
    ASSERT_NE(res->key, nullptr);
    EXPECT_EQ(memcmp(res->key, rec.linkKey, 16), 0);
    // The CM keeps the key type for the re-pairing decision.
    EXPECT_EQ(cm()->sec.lastKeyType, 4);
    // Nothing reached the application.
    EXPECT_TRUE(take(hfpAppQueue).empty());
}

} // namespace
