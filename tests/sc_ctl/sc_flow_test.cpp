// The security controller's procedures on the recording connection manager.
#include "sc_rig.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim_types.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "stack/common/sc_db_file.h"

namespace sctest {
namespace {

// Each helper posts what a phone or the user's application would send, and the tests then read two
// records: cm() for calls to the connection manager and up() for messages to the applications.
// Reading hands a message out once, so a bare cm() or up() throws away earlier traffic before the
// next count.
class ScFlowTest : public ScTest {
protected:
    // A phone-started legacy pairing up to the PIN indication.
    void remote_pin_request(const BdAddr &a)
    {
        acl_opened(a);
        // The link is opened before the PIN request, so the outcome of the pairing has no unknown
        // link to wait for.
        auto *r = dm<DmSmPinRequestInd>(DM_SM_PIN_REQUEST_IND, a);
        r->cod = 0x5A020C;
        post(CLASS_DM, r);
        // The PIN indication carries the phone's name, so it goes up only once this lookup is
        // answered.
        name_lookup(a, "Bumble");
    }
    void answer_pin(const BdAddr &a, const char *pin, uint8_t accept = 1)
    {
        // The length comes from strlen, so the terminating zero is not part of the PIN: "8642"
        // goes out as four bytes.
        post(SC_PRIM, scBuildPasskeyRes(accept, a, (uint8_t)std::strlen(pin), reinterpret_cast<const uint8_t *>(pin),
                                        1, 0));
    }
    // The queue given here is the one that later receives the SC_BOND_CFM for this address.
    void bond_req(const BdAddr &a, QueueId q) { post(SC_PRIM, scBuildBondReq(q, a)); }
};

TEST_F(ScFlowTest, StartUpOfAnOldControllerRunsSecurityMode2)
{
    // Start-up posted the init and the version read.
    std::vector<CmCall> c = cm();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(of(c, CM_SM_INIT_REQ).size(), 1u);
    ASSERT_EQ(of(c, CM_READ_LOCAL_VERSION_REQ).size(), 1u);
    EXPECT_EQ(of(c, CM_READ_LOCAL_VERSION_REQ)[0].v[0], scQueue);
    struct Case {
        uint8_t version, mode;
    };
    // Version 3 must bring mode 4 down to 2, while version 6 keeps 4.
    for (Case k : {Case{3, 2}, Case{6, 4}}) {
        // Mode and state are put back before each case, so the second version confirm is again
        // handled as a start-up and the result of the first case cannot leak into it.
        inst()->securityMode = 4;
        inst()->state = SC_ST_NULL;
        auto *v = primNew<CmReadLocalVersionCfm>(CM_READ_LOCAL_VERSION_CFM);
        v->version = k.version;
        post(CM_PRIM, v);
        c = cm();
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(of(c, CM_READ_LOCAL_BD_ADDR_REQ).size(), 1u);
        ASSERT_EQ(of(c, CM_SM_SET_SECURITY_MODE_REQ).size(), 1u);
        EXPECT_EQ(of(c, CM_SM_SET_SECURITY_MODE_REQ)[0].v[0], k.mode);
        EXPECT_EQ(of(c, CM_SM_SET_SECURITY_MODE_REQ)[0].v[1], 1u);
    }
    // The local address is the next step of the start-up: its confirm sets off the debug mode
    // write and the registration, checked by index because their order matters here.
    auto *a = primNew<ScCmReadLocalBdAddrCfm>(CM_READ_LOCAL_BD_ADDR_CFM);
    a->addr = phone(0xC0FFEE);
    post(CM_PRIM, a);
    c = cm();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].type, CM_SM_WRITE_SSP_DEBUG_MODE_REQ);
    EXPECT_EQ(c[0].v[0], 2u);
    EXPECT_EQ(c[0].v[1], 0x000Du);   // bit 1 (debug keys) clear
    EXPECT_EQ(c[1].type, CM_SM_REGISTER_REQ);
    EXPECT_EQ(c[1].v[1], 3u);
    EXPECT_EQ(c[1].v[3], 0x0900u);
}

TEST_F(ScFlowTest, BondRequestBeforeReadyWaitsAndTwoRunInOrder)
{
    // Both requests arrive before the start-up has finished. They have to be kept, not refused,
    // and no bonding may start yet.
    bond_req(phone(1), scAppQueue);
    bond_req(phone(2), scAppQueue);
    EXPECT_TRUE(of(cm(), CM_SM_REBOND_REQ).empty());
    ready(6, false);
    std::vector<CmCall> c = of(cm(), CM_SM_REBOND_REQ);
    // One bonding runs at a time: becoming ready releases only the first saved request, and the
    // second stays saved until the first has ended.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr.lap, 1u);
    // A failed bonding has to release the next request just as a successful one would, otherwise
    // one bad phone would block the queue.
    bonding_cfm(phone(1), 5);   // the first fails
    std::vector<Up> u = of(up(), SC_BOND_CFM, scAppQueue);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<ScBondCfm>()->result, SC_RESULT_FAILED);
    c = of(cm(), CM_SM_REBOND_REQ);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr.lap, 2u);
}

TEST_F(ScFlowTest, RemoteLegacyPinBondsAndWritesTheRecord)
{
    ready();
    BdAddr a = phone(0x77);
    remote_pin_request(a);
    // Nobody on this side asked for the bond, so the question goes to hfpAppQueue, where the tests
    // look for phone-started pairings.
    std::vector<Up> u = of(up(), SC_PASSKEY_IND, hfpAppQueue);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_STREQ(u[0].as<ScPasskeyInd>()->name, "Bumble");
    EXPECT_EQ(u[0].as<ScPasskeyInd>()->cod, 0x5A020Cu);
    answer_pin(a, "8642");
    std::vector<CmCall> pin = of(cm(), CM_SM_PIN_REQUEST_RES);
    ASSERT_EQ(pin.size(), 1u);
    EXPECT_EQ(pin[0].bytes, (std::vector<uint8_t>{'8', '6', '4', '2'}));
    // With a legacy PIN the arrival of the link key completes the bonding. No bonding confirm is
    // posted here, and the record and indications must still follow.
    link_key(a, 0, 0xAB);
    // The batch is taken once and filtered twice, since a second up() would no longer hold the
    // copy for the search manager.
    u = up();
    std::vector<Up> ind = of(u, SC_BOND_IND, hfpAppQueue);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].as<ScBondInd>()->result, 0);
    // The two copies of the indication differ in this flag: 1 for the application, 0 for the
    // search manager.
    EXPECT_EQ(ind[0].as<ScBondInd>()->flag, 1);
    std::vector<Up> copy = of(u, SC_BOND_IND, sdQueue);
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].as<ScBondInd>()->flag, 0);   // trusted
    ScDbRecord rec;
    ASSERT_EQ(scDbRead(&a, &rec), 1);
    EXPECT_EQ(rec.inUse, 1);
    EXPECT_EQ(rec.status, 16);
    EXPECT_EQ(rec.linkKey[0], 0xAB);
    EXPECT_STREQ(rec.name, "Bumble");
    EXPECT_EQ(rec.cod, 0x5A020Cu);
    EXPECT_EQ(rec.trusted, 0);
    EXPECT_EQ(rec.linkKeyType, 0);
    EXPECT_EQ(inst()->state, SC_ST_READY);
    // The PIN must not appear in the log. The check comes last so that it covers the whole
    // pairing, from the request to the stored record.
    for (const std::string &l : LogCapture::all())
        EXPECT_EQ(l.find("8642"), std::string::npos) << l;
}

TEST_F(ScFlowTest, WrongPinFailsAndAsksAgainThenThirtySecondsEndIt)
{
    ready();
    BdAddr a = phone(0x78);
    remote_pin_request(a);
    up();
    answer_pin(a, "0000");
    // A second PIN request for the same phone, after an answer, is how a wrong PIN shows. It
    // yields a failed bond indication for the old attempt and a new question for the next one.
    auto *again = dm<DmSmPinRequestInd>(DM_SM_PIN_REQUEST_IND, a);
    post(CLASS_DM, again);
    std::vector<Up> u = up();
    ASSERT_EQ(of(u, SC_BOND_IND).size(), 1u);
    EXPECT_EQ(of(u, SC_BOND_IND)[0].as<ScBondInd>()->result, SC_RESULT_FAILED);
    ASSERT_EQ(of(u, SC_PASSKEY_IND).size(), 1u);
    // No name lookup is answered this time, so the name must have been kept from the first
    // attempt.
    EXPECT_STREQ(of(u, SC_PASSKEY_IND)[0].as<ScPasskeyInd>()->name, "Bumble");
    answer_pin(a, "1234");
    // The limit counts from the last PIN answer: at 29999 ms nothing is reported, and one more
    // millisecond makes 30000 and ends the bonding as failed.
    advance_ms(29999);
    EXPECT_TRUE(of(up(), SC_BOND_IND).empty());
    advance_ms(1);
    u = of(up(), SC_BOND_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<ScBondInd>()->result, SC_RESULT_FAILED);
    ScDbRecord rec;
    // No link key came, so no record may be left behind.
    EXPECT_EQ(scDbRead(&a, &rec), 0);
    EXPECT_EQ(inst()->state, SC_ST_READY);
}

TEST_F(ScFlowTest, LocalNumericComparisonAcceptedOrRefused)
{
    ready();
    for (uint8_t accept : {1, 0}) {
        // The address depends on the answer: 0x81 when accepted, 0x80 when refused. With one
        // address for both, the record written in the first pass would still be there when the
        // second expects none.
        BdAddr a = phone(0x80 + accept);
        acl_opened(a);
        bond_req(a, scAppQueue);
        ASSERT_EQ(of(cm(), CM_SM_REBOND_REQ).size(), 1u);
        post(CLASS_DM, dm<DmSmLinkKeyRequestInd>(DM_SM_LINK_KEY_REQUEST_IND, a));
        std::vector<CmCall> c = of(cm(), CM_SM_LINK_KEY_REQUEST_RES);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].v[0], 0u);   // no key: pair anew
        io_request(a);
        c = of(cm(), CM_SM_IO_CAPABILITY_REQUEST_RES);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].v[0], 1u);   // DisplayYesNo
        EXPECT_EQ(c[0].v[1], 4u);   // requirements 4
        // The phone's capabilities arrive after the local reply because this side started the
        // pairing. In the phone-started tests the order is the other way round.
        io_response(a, 1, 5);
        auto *conf = dm<DmSmUserConfirmRequestInd>(DM_SM_USER_CONFIRM_REQUEST_IND, a);
        conf->cod = 0x5A020C;
        // The number has to reach the application unchanged, since the user compares it with the
        // one on the phone.
        conf->numericValue = 123456;
        post(CLASS_DM, conf);
        name_lookup(a, "Bumble");
        std::vector<Up> u = of(up(), SC_SSP_COMPARE_IND, scAppQueue);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].as<ScSspCompareInd>()->value, 123456u);
        post(SC_PRIM, scBuildSspCompareRes(accept, a, 1, 0));
        c = cm();
        // A refusal has its own message type and is not an acceptance with a zero flag, so the
        // expected type follows the answer.
        EXPECT_EQ(of(c, accept ? CM_SM_USER_CONFIRMATION_REQUEST_RES : CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES).size(),
                  1u);
        // Only an accepted comparison leads to a link key. It comes before the bonding confirm, so
        // the key is at hand when the record is written.
        if (accept)
            link_key(a, 5, 0x55);
        bonding_cfm(a, accept ? 0 : 5);
        u = of(up(), SC_BOND_CFM, scAppQueue);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].as<ScBondCfm>()->result, accept ? 0 : SC_RESULT_FAILED);
        EXPECT_EQ(u[0].as<ScBondCfm>()->bond, accept);
        ScDbRecord rec;
        // scDbRead gives 1 for a record found and 0 for none, which is why it can be compared with
        // the answer itself.
        ASSERT_EQ(scDbRead(&a, &rec), accept);
        if (accept) {
            EXPECT_EQ(rec.linkKeyType, 5);
        }
        EXPECT_EQ(inst()->state, SC_ST_READY);
    }
}

TEST_F(ScFlowTest, JustWorksAsksAfterTheKeyAndARefusalRemovesTheBond)
{
    ready();
    for (uint8_t accept : {1, 0}) {
        BdAddr a = phone(0x90 + accept);
        if (accept)
            bond_record(a, 0, 0);   // an old bond, replaced
        acl_opened(a);
        io_response(a, 3, 0);   // NoInputNoOutput, no protection
        io_request(a);
        EXPECT_EQ(of(cm(), CM_SM_IO_CAPABILITY_REQUEST_RES).size(), 1u);
        // The phone asks for a service while its pairing is still running. This request shows
        // later what becomes of saved messages after each outcome.
        auto *auth = dm<DmSmAuthoriseInd>(DM_SM_AUTHORISE_IND, a);
        auth->channel = 1;
        auth->protocolId = 1;
        auth->incoming = 1;
        post(CLASS_DM, auth);   // saved while the bonding runs
        // Just works has no number to compare, so the user is not asked until the link key has
        // come.
        EXPECT_TRUE(of(up(), SC_SSP_JUSTWORKS_IND).empty());
        link_key(a, 4, 0x44);
        name_lookup(a, "Bumble");
        std::vector<Up> u = of(up(), SC_SSP_JUSTWORKS_IND);
        ASSERT_EQ(u.size(), 1u);
        post(SC_PRIM, scBuildSspJustWorksRes(accept, a, 1, 0));
        u = of(up(), SC_BOND_IND, hfpAppQueue);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].as<ScBondInd>()->result, accept ? 0 : SC_RESULT_FAILED);
        ScDbRecord rec;
        // In the accepted pass the old record had key type 0, so reading type 4 below proves that
        // it was replaced and not merely kept.
        EXPECT_EQ(scDbRead(&a, &rec), accept ? 1 : 0);
        std::vector<CmCall> res = of(cm(), CM_SM_AUTHORISE_RES);
        if (accept) {
            EXPECT_EQ(rec.linkKeyType, 4);
            ASSERT_EQ(res.size(), 0u);   // asked for in the ready state now
            ASSERT_EQ(of(up(), SC_AUTHORISE_IND).size(), 0u);
            // The bonded phone is not trusted, so the replayed request goes the usual way: name
            // lookup first, then the question, then the answer.
            name_lookup(a, "Bumble");
            ASSERT_EQ(of(up(), SC_AUTHORISE_IND).size(), 1u);
            post(SC_PRIM, scBuildAuthoriseRes(1, a));
            res = of(cm(), CM_SM_AUTHORISE_RES);
            ASSERT_EQ(res.size(), 1u);
            EXPECT_EQ(res[0].v[1], 1u);
        } else {
            // After a refusal the saved request is answered at once with 0, without another
            // question to the user.
            ASSERT_EQ(res.size(), 1u);
            EXPECT_EQ(res[0].v[1], 0u);   // the saved request refused
        }
        EXPECT_EQ(inst()->state, SC_ST_READY);
    }
}

TEST_F(ScFlowTest, ReturningPhoneIsAnsweredFromTheRecord)
{
    ready();
    BdAddr a = phone(0xA0);
    // Key type 4, not trusted, with every key byte 0x3C, so that the key handed out below can be
    // recognised.
    bond_record(a, 4, 0, 0x3C);
    post(CLASS_DM, dm<DmSmLinkKeyRequestInd>(DM_SM_LINK_KEY_REQUEST_IND, a));
    std::vector<CmCall> c = of(cm(), CM_SM_LINK_KEY_REQUEST_RES);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].v[0], 1u);
    EXPECT_EQ(c[0].bytes, std::vector<uint8_t>(16, 0x3C));
    struct Case {
        uint8_t mitm;
        uint32_t keyType;
        bool key;
    };
    // The same type 4 key serves a request without man-in-the-middle protection. When protection
    // is needed that key is too weak, so the answer is type 254 with no key bytes.
    for (Case k : {Case{0, 4, true}, Case{1, 254, false}}) {
        auto *s = dm<DmSmSspLinkKeyRequestInd>(DM_SM_SSP_LINK_KEY_REQUEST_IND, a);
        s->mitmNeeded = k.mitm;
        post(CLASS_DM, s);
        c = of(cm(), CM_SM_LINK_KEY_RES);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].v[0], k.keyType);
        EXPECT_EQ(c[0].bytes.size(), k.key ? 16u : 0u);
    }
    // All of this is answered from the record, without involving an application or the user.
    EXPECT_TRUE(up().empty());
    // Encryption of a bonded phone needs no authentication first.
    auto *e = primNew<ScEncryptionReq>(SC_ENCRYPTION_REQ);
    e->queue = scAppQueue;
    e->on = 1;
    e->addr = a;
    post(SC_PRIM, e);
    c = cm();
    // Exactly one call: the encryption request goes out directly, with no authentication request
    // before it.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].type, CM_SM_ENCRYPT_REQ);
    auto *ec = dm<DmSmEncryptCfm>(DM_SM_ENCRYPT_CFM, a);
    ec->success = 1;
    ec->encrypted = 1;
    post(CLASS_DM, ec);
    std::vector<Up> u = up();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), SC_ENCRYPTION_CFM);
    EXPECT_EQ(u[0].as<ScEncryptionCfm>()->result, 0);
    EXPECT_EQ(u[0].as<ScEncryptionCfm>()->encrypted, 1);
}

TEST_F(ScFlowTest, KeyMissingRemovesTheBondAndReconnectsThreeSecondsLater)
{
    ready();
    BdAddr a = phone(0xB0);
    bond_record(a, 4, 0);
    auto *ind = dm<DmAclConnectedInd>(DM_ACL_CONNECTED_IND, a);
    // Status 6 is the one logged as HCI_ERROR_KEY_MISSING: the phone has dropped its key, so the
    // local record is of no more use.
    ind->status = 6;
    post(CLASS_DM, ind);
    ScDbRecord rec;
    // The record goes at once, before the reconnect, so the new connection does not offer the dead
    // key again.
    EXPECT_EQ(scDbRead(&a, &rec), 0);
    EXPECT_TRUE(LogCapture::contains("ScDmEnAclOpenedIndAnyS error:  HCI_ERROR_KEY_MISSING"));
    // 2999 ms must pass without a connect attempt, and the next millisecond completes the three
    // seconds.
    advance_ms(2999);
    EXPECT_FALSE(LogCapture::contains("hfp_connect"));
    advance_ms(1);
    EXPECT_TRUE(LogCapture::contains("scKeyMissingReconnect 1A2B:5E:0000B0"));
    // No hands-free instance exists in this test, so the log line of hfp_connect is the proof that
    // the call got there.
    EXPECT_TRUE(LogCapture::contains("hfp_connect g_instData_hfp == NULL"));
}

TEST_F(ScFlowTest, DebondOneAndAll)
{
    ready();
    bond_record(phone(1), 4, 0);
    bond_record(phone(2), 4, 0);
    bond_record(phone(3), 4, 0);
    bond_record(phone(4), 4, 0);
    post(SC_PRIM, scBuildDebondReq(scAppQueue, phone(4)));
    std::vector<CmCall> c = cm();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].type, CM_DELETE_STORED_LINK_KEY_REQ);
    EXPECT_EQ(c[0].v[0], 0u);
    // Removal takes two steps, the stored link key first and then the device. The application
    // hears of it only after both confirms.
    post(CLASS_DM, primNew<DmDeleteStoredLinkKeyCfm>(DM_DELETE_STORED_LINK_KEY_CFM));
    post(CLASS_DM, dm<DmSmRemoveDeviceCfm>(DM_SM_REMOVE_DEVICE_CFM, phone(4)));
    std::vector<Up> u = of(up(), SC_DEBOND_CFM);
    ASSERT_EQ(u.size(), 2u);   // requester and search manager
    ScDbRecord rec;
    BdAddr four = phone(4);
    EXPECT_EQ(scDbRead(&four, &rec), 0);
    // Drops what the single removal still recorded, so that the count of one below belongs to the
    // request for all.
    cm();

    // An all-zero address asks for every bond to be removed.
    post(SC_PRIM, scBuildDebondReq(scAppQueue, BdAddr{0, 0, 0}));
    c = cm();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].v[0], 1u);   // delete all
    post(CLASS_DM, primNew<DmDeleteStoredLinkKeyCfm>(DM_DELETE_STORED_LINK_KEY_CFM));
    int removals = 0;
    // Devices are removed one after the other, each after the confirm of the one before. The limit
    // of 10 ends the loop if the same device kept being asked for.
    while (!(c = of(cm(), CM_SM_REMOVE_DEVICE_REQ)).empty() && removals < 10) {
        removals++;
        // While removals are still outstanding, the requester must not be told that it is done.
        EXPECT_TRUE(of(up(), SC_DEBOND_CFM).empty());
        post(CLASS_DM, dm<DmSmRemoveDeviceCfm>(DM_SM_REMOVE_DEVICE_CFM, c[0].addr));
    }
    // Three and not four, because phone 4 was already removed above.
    EXPECT_EQ(removals, 3);
    u = up();
    EXPECT_EQ(of(u, SC_DEBOND_CFM, scAppQueue).size(), 1u);
    EXPECT_EQ(of(u, SC_DEBOND_CFM, sdQueue).size(), 1u);
    EXPECT_FALSE(scDbReadFirst(&rec));
}

TEST_F(ScFlowTest, DeviceListComesInBlocks)
{
    ready();
    struct Case {
        uint32_t blockSize;
        size_t inds;
        uint32_t last;
    };
    for (uint32_t i = 1; i <= 5; i++)
        bond_record(phone(i), 4, 0);
    // The largest block size asks for no more room than the file holds.
    for (Case k : {Case{152, 2, 1}, Case{0, 5, 0}, Case{0xFFFFFFFFu, 0, 5}}) {
        post(SC_PRIM, scBuildReadDeviceListReq(sdQueue, k.blockSize));
        std::vector<Up> u = up();
        std::vector<Up> inds = of(u, SC_READ_DEVICE_LIST_IND);
        ASSERT_EQ(inds.size(), k.inds);
        for (const Up &i : inds)
            EXPECT_EQ(i.as<ScReadDeviceListInd>()->count, k.blockSize ? 2u : 1u);
        std::vector<Up> cfm = of(u, SC_READ_DEVICE_LIST_CFM);
        ASSERT_EQ(cfm.size(), 1u);
        EXPECT_EQ(cfm[0].as<ScReadDeviceListCfm>()->total, 5u);
        EXPECT_EQ(cfm[0].as<ScReadDeviceListCfm>()->count, k.last);
        // The confirm carries a record pointer exactly when its count is not zero, so a reader
        // must look at the count first.
        EXPECT_EQ(cfm[0].as<ScReadDeviceListCfm>()->records != nullptr, k.last != 0);
    }
}

TEST_F(ScFlowTest, AuthorisationOfTrustedAtOnceOfUntrustedAfterTheNameLookup)
{
    ready();
    // Registers RFCOMM channel 5 for pbapAppQueue. The requests below use the same protocol and
    // channel, which is how the indication can name that queue as owner.
    auto *reg = scBuildRegisterReq(pbapAppQueue, 5, 0, SC_PROTOCOL_RFCOMM, 0x0107);
    post(SC_PRIM, reg);
    cm();
    BdAddr trusted = phone(0xC1), other = phone(0xC2);
    bond_record(trusted, 4, 1);
    // Both phones ask in the same way. Only the trusted mark in the record of the first makes the
    // difference.
    for (const BdAddr &a : {trusted, other}) {
        auto *ind = dm<DmSmAuthoriseInd>(DM_SM_AUTHORISE_IND, a);
        ind->protocolId = SC_PROTOCOL_RFCOMM;
        ind->channel = 5;
        ind->incoming = 1;
        post(CLASS_DM, ind);
    }
    std::vector<CmCall> c = of(cm(), CM_SM_AUTHORISE_RES);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr.lap, trusted.lap);
    EXPECT_EQ(c[0].v[1], 1u);
    EXPECT_TRUE(of(up(), SC_AUTHORISE_IND).empty());
    // No name from the search manager: exactly one remote-name read, and a
    // failed read still asks, with an empty name.
    auto *s = primNew<ScSdRemoteNameCfm>(SC_SD_REMOTE_NAME_CFM);
    s->result = 55;
    post(SD_PRIM, s);
    ASSERT_EQ(of(cm(), CM_READ_REMOTE_NAME_REQ).size(), 1u);
    auto *n = primNew<ScCmReadRemoteNameCfm>(CM_READ_REMOTE_NAME_CFM);
    // A failed read must not stall the request: the question still goes up, and the name is empty.
    n->result = 4;
    post(CM_PRIM, n);
    std::vector<Up> u = of(up(), SC_AUTHORISE_IND, hfpAppQueue);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_STREQ(u[0].as<ScAuthoriseInd>()->name, "");
    EXPECT_EQ(u[0].as<ScAuthoriseInd>()->owner, pbapAppQueue);
    post(SC_PRIM, scBuildAuthoriseRes(0, other));
    c = of(cm(), CM_SM_AUTHORISE_RES);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].v[1], 0u);
}

TEST_F(ScFlowTest, RepairWithAndWithoutAskingFirst)
{
    ready();
    // Option bit 0 decides whether the user is asked before a repair. With 0 the old bond is
    // dropped and a new one started at once. With 1 both wait for the answer.
    for (uint32_t options : {0u, 1u}) {
        BdAddr a = phone(0xD0 + options);
        bond_record(a, 5, 0);
        post(SC_PRIM, scBuildSetOptionsReq(options));
        auto *t = primNew<ScCmSmRepairTimerInd>(CM_SM_REPAIR_TIMER_IND);
        t->addr = a;
        t->id = 7;
        post(CM_PRIM, t);
        ScDbRecord rec;
        if (options) {
            EXPECT_TRUE(of(cm(), CM_SM_REBOND_REQ).empty());
            EXPECT_EQ(scDbRead(&a, &rec), 1);   // kept until accepted
            name_lookup(a, "Bumble");
            ASSERT_EQ(of(up(), SC_REBOND_IND).size(), 1u);
            post(SC_PRIM, scBuildRebondRes(1, a));
        }
        EXPECT_EQ(of(cm(), CM_SM_REBOND_REQ).size(), 1u);
        // From here both variants must look the same: old record gone, search manager told, one
        // new bonding started.
        EXPECT_EQ(scDbRead(&a, &rec), 0);
        EXPECT_EQ(of(up(), SC_DEBOND_CFM, sdQueue).size(), 1u);
        bonding_cfm(a, 5);
        std::vector<CmCall> res = of(cm(), CM_SM_REPAIR_RES);
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].v[0], 0u);
        // The answer returns the id of the timer indication, so the connection manager can match
        // it with its own request.
        EXPECT_EQ(res[0].v[1], 7u);
        EXPECT_EQ(inst()->state, SC_ST_READY);
        up();
    }
    // Busy: answered not repaired at once.
    bond_req(phone(0xE0), scAppQueue);
    auto *t = primNew<ScCmSmRepairTimerInd>(CM_SM_REPAIR_TIMER_IND);
    t->addr = phone(0xE1);
    t->id = 9;
    post(CM_PRIM, t);
    std::vector<CmCall> res = of(cm(), CM_SM_REPAIR_RES);
    // Option bit 0 is still set from the loop, yet nobody is asked: a busy controller answers 0
    // straight away with the id it was given.
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].v[0], 0u);
    EXPECT_EQ(res[0].v[1], 9u);
}

TEST_F(ScFlowTest, CancelledBondingEndsWithTheMadeUpConfirm)
{
    ready();
    BdAddr a = phone(0xF0);
    bond_req(a, scAppQueue);
    post(SC_PRIM, scBuildCancelBondReq(scAppQueue, a));
    // The cancel only passes the wish on. The bonding stays open until its confirm arrives.
    ASSERT_EQ(of(cm(), CM_SM_CANCEL_BONDING_REQ).size(), 1u);
    bonding_cfm(a, 22);   // the connection manager's made-up confirm
    std::vector<Up> u = of(up(), SC_BOND_CFM, scAppQueue);
    ASSERT_EQ(u.size(), 1u);
    // The confirm has a failure status, but after a cancel the requester must see
    // SC_RESULT_CANCELLED and not SC_RESULT_FAILED.
    EXPECT_EQ(u[0].as<ScBondCfm>()->result, SC_RESULT_CANCELLED);
    EXPECT_EQ(inst()->state, SC_ST_READY);
}

TEST_F(ScFlowTest, CancelOfASavedBondRequestAnswersOnlyThatOne)
{
    ready();
    bond_req(phone(1), scAppQueue);
    bond_req(phone(2), scAppQueue);
    bond_req(phone(2), pbapAppQueue);
    // A saved request is matched by both queue and address. The same phone is also requested by
    // pbapAppQueue, and that request must survive.
    post(SC_PRIM, scBuildCancelBondReq(scAppQueue, phone(2)));
    std::vector<Up> u = of(up(), SC_BOND_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].queue, scAppQueue);
    EXPECT_EQ(u[0].as<ScBondCfm>()->result, SC_RESULT_CANCELLED);
    bonding_cfm(phone(1), 5);
    std::vector<CmCall> c = of(cm(), CM_SM_REBOND_REQ);
    // The calls were not read before, so the list holds both bondings: the first for phone 1, then
    // the one for phone 2 that was not cancelled.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].addr.lap, 2u);   // the other queue's request still runs
}

TEST_F(ScFlowTest, BondableModes)
{
    ready();
    auto bondable = [&](uint8_t mode, uint32_t delayUs) {
        auto *m = primNew<ScSetBondableModeReq>(SC_SET_BONDABLE_MODE_REQ);
        m->mode = mode;
        m->delayUs = delayUs;
        post(SC_PRIM, m);
    };
    bondable(1, 0);
    post(CLASS_DM, dm<DmSmPinRequestInd>(DM_SM_PIN_REQUEST_IND, phone(1)));
    std::vector<CmCall> c = of(cm(), CM_SM_PIN_REQUEST_RES);
    ASSERT_EQ(c.size(), 1u);
    // In mode 1 a phone's PIN request is turned down without asking the user.
    EXPECT_EQ(c[0].v[0], 0u);
    bondable(2, 0);
    io_request(phone(2));
    c = of(cm(), CM_SM_IO_CAPABILITY_REQUEST_NEG_RES);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].v[0], 0x18u);
    bondable(0, 0);
    // Discards the indications of the mode changes so far, so that only the timed one is counted.
    up();
    bondable(1, 5000000);
    // The delay is in microseconds: 5000000 is 5000 ms. After it two indications are there, mode 1
    // when it was set and mode 0 when the time ran out.
    advance_ms(5000);
    std::vector<Up> u = of(up(), SC_BONDABLE_MODE_IND);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].as<ScBondableModeInd>()->mode, 1);
    EXPECT_EQ(u[1].as<ScBondableModeInd>()->mode, 0);
}

TEST_F(ScFlowTest, UserInteractionTimerPerKind)
{
    ready();
    // Local numeric comparison.
    BdAddr a = phone(0x11);
    acl_opened(a);
    bond_req(a, scAppQueue);
    io_request(a);
    io_response(a, 1, 5);
    auto *conf = dm<DmSmUserConfirmRequestInd>(DM_SM_USER_CONFIRM_REQUEST_IND, a);
    conf->cod = 1;
    post(CLASS_DM, conf);
    name_lookup(a, "P");
    cm();
    // An unanswered question lasts 28 seconds. For a comparison the controller then refuses, but
    // the bonding itself ends only with the confirm that follows.
    advance_ms(28000);
    EXPECT_EQ(of(cm(), CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES).size(), 1u);
    bonding_cfm(a, 5);
    EXPECT_EQ(of(up(), SC_BOND_CFM)[0].as<ScBondCfm>()->result, SC_RESULT_FAILED);
    // Remote legacy PIN.
    BdAddr b = phone(0x12);
    remote_pin_request(b);
    cm();
    up();
    // For a phone-started PIN no confirm is to come, so the timeout has to answer the request and
    // report the failure by itself.
    advance_ms(28000);
    EXPECT_EQ(of(cm(), CM_SM_PIN_REQUEST_RES).size(), 1u);
    EXPECT_EQ(of(up(), SC_BOND_IND)[0].as<ScBondInd>()->result, SC_RESULT_FAILED);
    // Authorisation.
    BdAddr d = phone(0x13);
    post(CLASS_DM, dm<DmSmAuthoriseInd>(DM_SM_AUTHORISE_IND, d));
    // The name lookup is not answered here, so the time limit has to cover the wait for the name
    // as well, not just the wait for the user.
    advance_ms(28000);
    std::vector<CmCall> c = of(cm(), CM_SM_AUTHORISE_RES);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].v[1], 0u);
    // Re-pairing asked first.
    post(SC_PRIM, scBuildSetOptionsReq(1));
    auto *t = primNew<ScCmSmRepairTimerInd>(CM_SM_REPAIR_TIMER_IND);
    t->addr = phone(0x14);
    t->id = 3;
    post(CM_PRIM, t);
    up();
    advance_ms(28000);
    c = of(cm(), CM_SM_REPAIR_RES);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].v[0], 0u);
    EXPECT_EQ(of(up(), SC_BOND_IND).size(), 1u);
    EXPECT_EQ(inst()->state, SC_ST_READY);
    // The search manager's answers for the two that timed out come late and are dropped.
    for (uint32_t lap : {0x13u, 0x14u}) {
        auto *late = primNew<ScSdRemoteNameCfm>(SC_SD_REMOTE_NAME_CFM);
        late->result = 55;
        late->addr = phone(lap);
        post(SD_PRIM, late);
    }
    // An accepted answer without a name would start a remote name read, so no such call shows that
    // both were dropped.
    EXPECT_TRUE(of(cm(), CM_READ_REMOTE_NAME_REQ).empty());
    // Just works asked after the key: silence refuses it.
    BdAddr j = phone(0x15);
    acl_opened(j);
    io_response(j, 3, 0);
    io_request(j);
    link_key(j, 4, 0x22);
    name_lookup(j, "J");
    ASSERT_EQ(of(up(), SC_SSP_JUSTWORKS_IND).size(), 1u);
    advance_ms(28000);
    std::vector<Up> u = of(up(), SC_BOND_IND, hfpAppQueue);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<ScBondInd>()->result, SC_RESULT_FAILED);
    ScDbRecord rec;
    // The link key had already arrived, so silence must also leave no record, just as a refusal
    // does.
    EXPECT_EQ(scDbRead(&j, &rec), 0);
    EXPECT_EQ(inst()->state, SC_ST_READY);
}

} // namespace
} // namespace sctest

namespace sctest {
namespace {

class ScAclTest : public ScTest {};

TEST_F(ScAclTest, AnAddressOpenedTwiceTakesTwoEntriesAndAnEleventhIsNotKept)
{
    ready();
    acl_opened(phone(1));
    acl_opened(phone(1));
    BdAddr one = phone(1);
    // Each close takes away one entry, so an address opened twice stays known until its second
    // close.
    acl_closed(one);
    EXPECT_TRUE(scAclKnown(inst(), &one));
    acl_closed(one);
    EXPECT_FALSE(scAclKnown(inst(), &one));
    // Opens 0x10 to 0x1A with the table empty again: 0x19 is the tenth and fits, 0x1A is the
    // eleventh and is not kept.
    for (uint32_t i = 0; i < 11; i++)
        acl_opened(phone(0x10 + i));
    BdAddr tenth = phone(0x19), eleventh = phone(0x1A);
    EXPECT_TRUE(scAclKnown(inst(), &tenth));
    EXPECT_FALSE(scAclKnown(inst(), &eleventh));
}

} // namespace
} // namespace sctest

namespace sctest {
namespace {

class ScInteractionTest : public ScTest {};

TEST_F(ScInteractionTest, AnswerWhileThePhoneEntersThePasskeyClosesTheLink)
{
    ready();
    // Accepting and refusing are both tried because the result must be the same: the passkey is
    // typed on the phone, so any answer from this side ends the attempt.
    for (uint8_t accept : {1, 0}) {
        BdAddr a = phone(0x60 + accept);
        acl_opened(a);
        io_response(a, 2, 5);   // KeyboardOnly with protection: the head unit shows a passkey
        io_request(a);
        auto *n = dm<DmSmUserPasskeyNotificationInd>(DM_SM_USER_PASSKEY_NOTIFICATION_IND, a);
        n->passkey = 987654;
        post(CLASS_DM, n);
        name_lookup(a, "Keyboard");
        std::vector<Up> u = of(up(), SC_SSP_NOTIFICATION_IND, hfpAppQueue);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].as<ScSspNotificationInd>()->value, 987654u);
        cm();
        post(SC_PRIM, scBuildSspNotificationRes(accept, a, 1, 0));
        std::vector<CmCall> c = of(cm(), CM_ACL_DETACH_EXT_REQ);
        ASSERT_EQ(c.size(), 1u) << (int)accept;
        EXPECT_EQ(c[0].addr.lap, a.lap);
        EXPECT_EQ(c[0].v[1], 0xFFFFFFFFu);
        // The detach is only a request. The closed link and the failed pairing are reported
        // afterwards, and then the controller must be ready again.
        acl_closed(a);
        auto *done = dm<DmSmSimplePairingCompleteInd>(DM_SM_SIMPLE_PAIRING_COMPLETE_IND, a);
        done->status = 5;
        post(CLASS_DM, done);
        EXPECT_EQ(inst()->state, SC_ST_READY);
        up();
    }
    // The passkey is as secret as a PIN, so it must not be found in the log either.
    for (const std::string &l : LogCapture::all())
        EXPECT_EQ(l.find("987654"), std::string::npos) << l;
}

TEST_F(ScInteractionTest, OutOfBandDataIsOfferedToItsPeerAndUsedOnce)
{
    ready();
    BdAddr a = phone(0x70);
    auto *oob = primNew<ScAddRemoteOobDataReq>(SC_ADD_REMOTE_OOB_DATA_REQ);
    oob->addr = a;
    // Different fill values for the two halves show the order in the reply: the hash in bytes 0 to
    // 15, the random value from byte 16 on.
    std::memset(oob->hashC, 0xC1, sizeof(oob->hashC));
    std::memset(oob->randR, 0x7E, sizeof(oob->randR));
    post(SC_PRIM, oob);
    acl_opened(a);
    post(SC_PRIM, scBuildBondReq(scAppQueue, a));
    io_request(a);
    std::vector<CmCall> c = of(cm(), CM_SM_IO_CAPABILITY_REQUEST_RES);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].v[2], 1u);   // data present
    ASSERT_EQ(c[0].bytes.size(), 32u);
    EXPECT_EQ(c[0].bytes[0], 0xC1);
    EXPECT_EQ(c[0].bytes[16], 0x7E);
    io_response(a, 3, 0);   // would be just works without the data
    // The same capabilities lead to just works elsewhere. Here the held data decides the kind of
    // pairing, so the user need not be asked.
    EXPECT_EQ(inst()->msgType, MSG_TYPE_OOB);
    bonding_cfm(a, 0);
    EXPECT_EQ(inst()->state, SC_ST_READY);
    // The data is good for one bonding: afterwards it is no longer held for this peer and the
    // stored hash is cleared to zero.
    EXPECT_FALSE(scRemoteOobDataHeld(inst(), &a));
    for (uint8_t b : inst()->oobHashC)
        EXPECT_EQ(b, 0);
}

} // namespace
} // namespace sctest

namespace sctest {
namespace {

class ScBusyTest : public ScTest {};

TEST_F(ScBusyTest, AnotherPhonePairingDuringABondingIsRefusedAndItsRequestWaits)
{
    ready();
    BdAddr first = phone(0x51), second = phone(0x52);
    acl_opened(first);
    post(SC_PRIM, scBuildBondReq(scAppQueue, first));
    post(SC_PRIM, scBuildBondReq(scAppQueue, second));   // saved
    cm();
    // The second phone now starts pairing itself, once in each style. Both attempts are turned
    // down while the first bonding goes on.
    io_request(second);
    post(CLASS_DM, dm<DmSmPinRequestInd>(DM_SM_PIN_REQUEST_IND, second));
    std::vector<CmCall> c = cm();
    ASSERT_EQ(of(c, CM_SM_IO_CAPABILITY_REQUEST_NEG_RES).size(), 1u);
    EXPECT_EQ(of(c, CM_SM_IO_CAPABILITY_REQUEST_NEG_RES)[0].v[0], 0x38u);
    ASSERT_EQ(of(c, CM_SM_PIN_REQUEST_RES).size(), 1u);
    EXPECT_EQ(of(c, CM_SM_PIN_REQUEST_RES)[0].v[0], 0u);
    // Asked before the IO capability reply (option bit 1).
    post(SC_PRIM, scBuildSetOptionsReq(2));
    io_request(first);
    name_lookup(first, "First");
    std::vector<Up> u = of(up(), SC_SSP_PAIRING_IND, scAppQueue);
    ASSERT_EQ(u.size(), 1u);
    // The phone has not sent its own capabilities yet, so its requirements are marked as not valid
    // in the question.
    EXPECT_EQ(u[0].as<ScSspPairingInd>()->authRequirementsValid, 0);
    // The reply is held back until the user agrees, and the answer below releases it.
    EXPECT_TRUE(of(cm(), CM_SM_IO_CAPABILITY_REQUEST_RES).empty());
    post(SC_PRIM, scBuildSspPairingRes(1, first, 1, 0));
    EXPECT_EQ(of(cm(), CM_SM_IO_CAPABILITY_REQUEST_RES).size(), 1u);
    bonding_cfm(first, 5);
    // Refusing the second phone's own attempts must not drop the saved request for it: it starts
    // as soon as the first bonding has failed.
    c = of(cm(), CM_SM_REBOND_REQ);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr.lap, second.lap);
}

} // namespace
} // namespace sctest
