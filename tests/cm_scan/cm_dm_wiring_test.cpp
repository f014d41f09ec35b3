// The device-manager side inside the real connection manager task: requests
// posted to cmQueue reach their handlers under the DM lock (or none), the
// device manager's answers come back through the DM dispatch, and the locks
// are given back so that saved requests run in order.
#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "stack/dm/dm_lib.h"
#include "tests/cm_core/cm_rig.h"

namespace {

// The device that answers the inquiry below; its address is never connected.
const BdAddr PHONE = {0x334455, 0x22, 0x0011};

uint8_t result_of(const RigMsg &m) { return m.as<CmResultCfm>()->result; }

// Two requests from different queues compete for the DM lock. The second must wait until the
// device manager has answered the first, and then run without a further push from the test.
TEST_F(CmRig, ScanModeAndClassRequestsRunOneAfterTheOther)
{
    startUp();
    // Drops the commands of the start-up, so that nextDm returns only what the requests below
    // cause.
    take(dmQueue);
    EXPECT_EQ(cm()->dmSide.scan.scanInEffect, 1);
    EXPECT_EQ(cm()->dmSide.scan.codWritten, 0x240420u);
    request(cmBuildSetScanModeReq(pbapAppQueue, 1, 0));
    auto *cod = (CmWriteClassOfDeviceReq *)sched_zalloc(sizeof(CmWriteClassOfDeviceReq));
    cod->type = CM_WRITE_CLASS_OF_DEVICE_REQ;
    cod->queueId = hfpAppQueue;
    cod->classOfDevice = 0x5A020C;
    request(cod);
    RigMsg w = nextDm();
    ASSERT_EQ(w.type(), OP_WRITE_SCAN_ENABLE);
    EXPECT_EQ(w.as<DmWriteScanEnableReq>()->value, 0);
    // A null payload means that nothing more was sent to the device manager.
    EXPECT_EQ(nextDm().payload, nullptr);
    EXPECT_TRUE(take(hfpAppQueue).empty()) << "the class request waits behind the lock";
    // This answer ends the scan request and gives the lock back, which lets the saved class
    // request run. Both requesters therefore have their answer after this one call.
    dmStatus(DM_WRITE_SCAN_ENABLE_CFM, 0);
    auto a = take(pbapAppQueue);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].type(), CM_WRITE_SCAN_ENABLE_CFM);
    EXPECT_EQ(result_of(a[0]), 0);
    auto b = take(hfpAppQueue);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].type(), CM_WRITE_CLASS_OF_DEVICE_CFM);
    EXPECT_EQ(result_of(b[0]), 0);
    EXPECT_EQ(nextDm().payload, nullptr) << "the class of device is not written again";
    EXPECT_EQ(cm()->dmLockHeld, 0);

    auto *hold = (CmSetScanParameterReq *)sched_zalloc(sizeof(CmSetScanParameterReq));
    hold->type = CM_SET_SCAN_PARAMETER_REQ;
    hold->queueId = pbapAppQueue;
    hold->hold = 1;
    request(hold);
    request(cmBuildSetScanModeReq(pbapAppQueue, 0, 0));
    w = nextDm();
    ASSERT_EQ(w.type(), OP_WRITE_SCAN_ENABLE);
    // In the HCI scan enable value, bit 0 is inquiry scan and bit 1 is page scan. The hold request
    // alone gives 2, page scan only, and the scan mode request after it adds inquiry scan, which
    // gives 3.
    EXPECT_EQ(w.as<DmWriteScanEnableReq>()->value, 2);
    dmStatus(DM_WRITE_SCAN_ENABLE_CFM, 0);
    w = nextDm();
    ASSERT_EQ(w.type(), OP_WRITE_SCAN_ENABLE);
    EXPECT_EQ(w.as<DmWriteScanEnableReq>()->value, 3);
    dmStatus(DM_WRITE_SCAN_ENABLE_CFM, 0);
    // One answer for the hold and one for the scan mode, both collected only at the end.
    EXPECT_EQ(take(pbapAppQueue).size(), 2u);
}

// A name change causes two writes, the name and then the inquiry response that contains it. The
// lock must cover both, or the next request would slip in between them.
TEST_F(CmRig, NameChangeAndResponseWriteBeforeTheNextRequest)
{
    startUp();
    take(dmQueue);
    ASSERT_NE(cm()->dmSide.eir, nullptr) << "created at start-up on an LMP 10 controller";
    request(cmBuildChangeLocalNameReq(pbapAppQueue, "Hux Car"));
    request(cmBuildReadLocalBdAddrReq(hfpAppQueue));
    // 0x0C13 is the HCI opcode for changing the local name: group 3 shifted left by 10 bits, plus
    // command 0x13.
    EXPECT_EQ(nextDm().type(), 0x0C13);
    EXPECT_EQ(nextDm().payload, nullptr);
    dmStatus(DM_CHANGE_LOCAL_NAME_CFM, 0);
    // The requester is answered as soon as the name is written and does not wait for the response
    // write.
    auto a = take(pbapAppQueue);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].type(), CM_CHANGE_LOCAL_NAME_CFM);
    RigMsg eir = nextDm();
    ASSERT_EQ(eir.type(), OP_WRITE_EIR);
    // The length byte 0x08 counts the type byte and the seven letters of the name; type 0x09 is
    // the complete local name.
    const uint8_t want[] = {0x08, 0x09, 'H', 'u', 'x', ' ', 'C', 'a', 'r'};
    EXPECT_EQ(memcmp(eir.as<DmWriteEirReq>()->data[0], want, sizeof want), 0);
    EXPECT_EQ(nextDm().payload, nullptr) << "the address read waits for the response write";
    dmStatus(DM_WRITE_EIR_CFM, 0);
    EXPECT_TRUE(take(pbapAppQueue).empty()) << "the CM's own write is not answered";
    // 0x1009 reads the device address, so the saved request ran only after the second write was
    // answered.
    EXPECT_EQ(nextDm().type(), 0x1009);
}

// An inquiry goes on for a long time and takes no DM lock. It is instead owned by its requester,
// who alone receives the results and can cancel it.
TEST_F(CmRig, InquiryWithoutALockAndItsResultsThroughTheDmDispatch)
{
    startUp();
    take(dmQueue);
    request(cmBuildInquiryStartReq(hfpAppQueue, 0x9E8B33));
    RigMsg inq = nextDm();
    ASSERT_EQ(inq.type(), 0x0401);
    EXPECT_EQ(inq.as<DmInquiryReq>()->lap, 0x9E8B33u);
    // HCI counts the inquiry length in units of 1.28 seconds, so 48 stands for 61.44 seconds.
    EXPECT_EQ(inq.as<DmInquiryReq>()->inquiryLength, 48);
    auto *x = (DmExtendedInquiryResultInd *)sched_zalloc(sizeof(DmExtendedInquiryResultInd));
    x->type = DM_EXTENDED_INQUIRY_RESULT_IND;
    x->addr = PHONE;
    x->cod = 0x5A020C;
    x->rssi = -50;
    // One block of 32 zeroed bytes, of which the name uses 7: the length byte 0x06 and the six
    // bytes it counts. The result must report 7, without the 25 bytes of padding.
    x->eir[0] = (uint8_t *)sched_zalloc(32);
    const uint8_t data[] = {0x06, 0x09, 'P', 'i', 'x', 'e', 'l'};
    memcpy(x->eir[0], data, sizeof data);
    dmRaw(x);
    auto r = take(hfpAppQueue);
    ASSERT_EQ(r.size(), 1u);
    const CmInquiryResultInd *ind = r[0].as<CmInquiryResultInd>();
    EXPECT_EQ(ind->type, CM_INQUIRY_RESULT_IND);
    EXPECT_EQ(ind->classOfDevice, 0x5A020Cu);
    ASSERT_EQ(ind->eirLength, sizeof data);
    EXPECT_EQ(memcmp(ind->eir, data, sizeof data), 0);

    // A second inquiry while the first is running is refused at once with result 20, and nothing
    // is sent to the device manager.
    request(cmBuildInquiryStartReq(pbapAppQueue, 0x9E8B33));
    auto refused = take(pbapAppQueue);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].type(), CM_INQUIRY_CFM);
    EXPECT_EQ(result_of(refused[0]), 20);
    // A cancel from a queue that does not own the inquiry sends nothing. The owner's cancel goes
    // out as 0x0402, the HCI inquiry cancel.
    request(cmBuildInquiryCancelReq(pbapAppQueue));
    EXPECT_EQ(nextDm().payload, nullptr);
    request(cmBuildInquiryCancelReq(hfpAppQueue));
    EXPECT_EQ(nextDm().type(), 0x0402);
}

// Follows two links from connection to detach, and checks that one request for all of them is
// answered by a single confirmation.
TEST_F(CmRig, AclUpReadsFeaturesAndDetachAllAnswersOnce)
{
    startUp();
    take(dmQueue);
    for (uint32_t lap : {0x111111u, 0x222222u}) {
        const BdAddr a = {lap, 0x22, 0x0011};
        auto *up = (DmAclOpenedInd *)sched_zalloc(sizeof(DmAclOpenedInd));
        up->type = DM_ACL_CONNECTED_IND;
        up->addr = a;
        up->incoming = 1;
        up->cod = 0x5A020C;
        dmRaw(up);
        RigMsg f = nextDm();
        // 0x041B is the HCI command that reads the remote supported features. It is sent for each
        // new link without any request from an application.
        ASSERT_EQ(f.type(), 0x041B) << "remote features read";
        auto *fc = (DmReadRemoteFeaturesCfm *)sched_zalloc(sizeof(DmReadRemoteFeaturesCfm));
        fc->type = DM_READ_REMOTE_FEATURES_CFM;
        fc->addr = a;
        fc->features[0] = 0xBF;
        dmRaw(fc);
    }
    EXPECT_EQ(cmAclRecordCount(&cm()->dmSide), 2);
    // Records are kept in the order of connection, so index 1 is the second link.
    EXPECT_EQ(cm()->dmSide.acl[1].features[0], 0xBF);
    // Only the type and the queue are filled in. With the address left at zero, the request covers
    // every link.
    auto *det = (CmAclDetachReq *)sched_zalloc(sizeof(CmAclDetachReq));
    det->type = CM_ACL_DETACH_REQ;
    det->queueId = pbapAppQueue;
    request(det);
    for (uint32_t lap : {0x111111u, 0x222222u}) {
        RigMsg d = nextDm();
        ASSERT_EQ(d.type(), DM_ACL_DETACH_REQ);
        EXPECT_EQ(d.as<DmAclDetachReq>()->addr.lap, lap);
        EXPECT_EQ(nextDm().payload, nullptr) << "one at a time";
        // The disconnect event of one link is what starts the detach of the next, so the loop has
        // to send it before it looks for the second request.
        auto *down = (DmAclClosedInd *)sched_zalloc(sizeof(DmAclClosedInd));
        down->type = DM_ACL_DISCONNECTED_IND;
        down->addr = BdAddr{lap, 0x22, 0x0011};
        down->reason = 0x16;
        dmRaw(down);
    }
    std::vector<PrimType> types;
    for (const RigMsg &m : take(pbapAppQueue))
        types.push_back(m.type());
    // One indication for each link that went down, then one confirmation at the very end.
    EXPECT_EQ(types, (std::vector<PrimType>{CM_ACL_DETACH_IND, CM_ACL_DETACH_IND, CM_ACL_DETACH_CFM}));
    EXPECT_EQ(cmAclRecordCount(&cm()->dmSide), 0);
}

// Answers nobody asked for (the device manager's own, late or made up) are
// dropped: no answer to an unknown queue, no lock given back.
TEST_F(CmRig, AnswersWithoutTheirRequestAreDropped)
{
    startUp();
    take(dmQueue);
    const PrimType strays[] = {DM_READ_REMOTE_VERSION_CFM, DM_READ_BD_ADDR_CFM, DM_READ_LOCAL_NAME_CFM,
                               DM_CHANGE_LOCAL_NAME_CFM, DM_WRITE_SCAN_ENABLE_CFM, DM_WRITE_CLASS_OF_DEVICE_CFM,
                               DM_WRITE_EIR_CFM, DM_READ_NUM_SUPPORTED_IAC_CFM, DM_READ_CURRENT_IAC_LAP_CFM,
                               DM_WRITE_CURRENT_IAC_LAP_CFM, DM_WRITE_CACHED_CLOCK_OFFSET_CFM,
                               DM_WRITE_CACHED_PAGE_MODE_CFM, DM_READ_CLOCK_OFFSET_CFM, DM_CLEAR_PARAM_CACHE_CFM,
                               DM_REMOTE_NAME_CFM};
    // Each stray is sent while the lock is free. A message on cmQueue would be a lock release that
    // belongs to nobody.
    for (PrimType t : strays) {
        dmStatus(t, 0);
        EXPECT_EQ(nextDm().payload, nullptr) << std::hex << t;
        EXPECT_TRUE(take(cmQueue).empty()) << std::hex << t;
        EXPECT_TRUE(take(pbapAppQueue).empty()) << std::hex << t;
    }
    // While another request holds the lock, a stray answer does not end it.
    request(cmBuildReadLocalBdAddrReq(pbapAppQueue));
    // The address read now holds the lock, and only its own answer may end it. The stray version
    // answer must leave both the lock and the requester alone.
    EXPECT_EQ(nextDm().type(), 0x1009);
    dmStatus(DM_READ_REMOTE_VERSION_CFM, 0);
    EXPECT_EQ(cm()->dmLockHeld, 1);
    EXPECT_TRUE(take(pbapAppQueue).empty());
    dmStatus(DM_READ_BD_ADDR_CFM, 0);
    EXPECT_EQ(take(pbapAppQueue).size(), 1u);
    EXPECT_EQ(cm()->dmLockHeld, 0);
}

} // namespace
