// What the security controller does with a request or a device-manager event
// that arrives while it is starting up or busy with a procedure: what waits
// for the ready state, what is taken at once, what is refused or ignored.
#include "sc_rig.h"

#include <cctype>
#include <iterator>
#include <string>
#include <tuple>

#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "stack/common/sc_db_file.h"

namespace sctest {
namespace {

// The phone of the running procedure, and another, bonded one.
const BdAddr kBusy = phone(0x51);
const BdAddr kOther = phone(0x61);

bool sameAddr(const BdAddr &a, const BdAddr &b) { return deviceAddrEqual(&a, &b); }

// The helpers are public because the tables below reach them from outside the class, through
// member pointers and through lambdas that take the fixture by reference.
class ScStateTest : public ScTest {
public:
    // Builds a request without posting it; the caller does that. The reply queue is scAppQueue, so
    // the confirmation ends up among the messages up() returns.
    ScAddrReq *addrReq(PrimType type, const BdAddr &a)
    {
        auto *r = primNew<ScAddrReq>(type);
        r->queue = scAppQueue;
        r->addr = a;
        return r;
    }
    ScEncryptionReq *encryptionReq(const BdAddr &a)
    {
        auto *e = primNew<ScEncryptionReq>(SC_ENCRYPTION_REQ);
        e->queue = scAppQueue;
        e->on = 1;
        e->addr = a;
        return e;
    }
    // An incoming RFCOMM connection asking for permission. How it is answered depends on the state
    // and on the trusted flag in the phone's bond.
    DmSmAuthoriseInd *authoriseInd(const BdAddr &a)
    {
        auto *ind = dm<DmSmAuthoriseInd>(DM_SM_AUTHORISE_IND, a);
        ind->protocolId = SC_PROTOCOL_RFCOMM;
        ind->channel = 5;
        ind->incoming = 1;
        return ind;
    }
    void authenticated(const BdAddr &a, uint8_t success)
    {
        auto *c = dm<DmSmAuthenticateCfm>(DM_SM_AUTHENTICATE_CFM, a);
        c->success = success;
        post(CLASS_DM, c);
    }

    // Entering each busy state from the start, with kBusy as the peer, and
    // ending its procedure. Every entry ends with the controller's requests
    // so far taken.
    void startingUp() { cm(); }
    // Nothing is drained here: requests that waited for start-up run inside this call, and the
    // test still has to see what they sent.
    void startedUp() { ready(6, false); }
    void bonding()
    {
        ready();
        acl_opened(kBusy);
        post(SC_PRIM, scBuildBondReq(scAppQueue, kBusy));
        // Drops the bonding's own requests, so that what is recorded later comes from the request
        // under test.
        cm();
    }
    // Any test here that ends a bonding as failed uses status 5.
    void bondingFailed() { bonding_cfm(kBusy, 5); }
    // A legacy pairing kBusy started, waiting for the PIN.
    void remotePairing()
    {
        // The PIN request starts the pairing and the name lookup completes the question to the
        // application. That question is dropped by up(), and the PIN stays unanswered, which keeps
        // the controller in this state.
        ready();
        acl_opened(kBusy);
        post(CLASS_DM, dm<DmSmPinRequestInd>(DM_SM_PIN_REQUEST_IND, kBusy));
        name_lookup(kBusy, "Busy");
        up();
    }
    // This procedure ends with the loss of the link, not with an answer from the application.
    void remotePairingLost() { acl_closed(kBusy); }
    void authorising()
    {
        // kBusy is not trusted, so the application is asked. The question is taken by up() and
        // left open until authorisationRefused() answers it with 0.
        ready();
        post(CLASS_DM, authoriseInd(kBusy));
        name_lookup(kBusy, "Busy");
        up();
    }
    void authorisationRefused() { post(SC_PRIM, scBuildAuthoriseRes(0, kBusy)); }
    // kBusy has no bond.
    void authenticating()
    {
        ready();
        post(SC_PRIM, addrReq(SC_AUTHENTICATE_REQ, kBusy));
        cm();
    }
    void authenticationFailed() { authenticated(kBusy, 0); }
    // kBusy is bonded: the encryption starts at once.
    void encrypting()
    {
        ready();
        // The bond has to be there before the request is posted. Without one the controller would
        // authenticate the phone first and end up in another step of the encryption.
        bond_record(kBusy, 4, 0);
        post(SC_PRIM, encryptionReq(kBusy));
        cm();
    }
    void encryptionFailed()
    {
        // Only the address is filled in. A successful confirmation sets both success and
        // encrypted, as the just-works test further down does.
        auto *c = dm<DmSmEncryptCfm>(DM_SM_ENCRYPT_CFM, kBusy);
        post(CLASS_DM, c);
    }
    void readingOob()
    {
        ready();
        post(SC_PRIM, scBuildReadLocalOobDataReq(scAppQueue));
        cm();
    }
    void oobRead()
    {
        auto *c = primNew<DmSmReadLocalOobDataCfm>(DM_SM_READ_LOCAL_OOB_DATA_CFM);
        // Hash and randomiser are separate allocations that hang on the message. The test does not
        // free them; they go over to the controller with it.
        c->hashC = static_cast<uint8_t *>(sched_zalloc(SC_OOB_SIZE));
        c->randR = static_cast<uint8_t *>(sched_zalloc(SC_OOB_SIZE));
        post(CLASS_DM, c);
    }
    // A re-pairing of kBusy asked of the application first.
    void rebonding()
    {
        // The order counts: the bond exists and the option is set before the repair timer
        // indication arrives. The name lookup then completes the question to the application, and
        // the two calls at the end drop everything sent so far.
        ready();
        bond_record(kBusy, 5, 0);
        post(SC_PRIM, scBuildSetOptionsReq(1));
        auto *t = primNew<ScCmSmRepairTimerInd>(CM_SM_REPAIR_TIMER_IND);
        t->addr = kBusy;
        t->id = 7;
        post(CM_PRIM, t);
        name_lookup(kBusy, "Busy");
        up();
        cm();
    }
    void rebondRefused() { post(SC_PRIM, scBuildRebondRes(0, kBusy)); }

    void send(MsgClass cls, void *prim) { post(cls, prim); }
    std::vector<CmCall> calls() { return cm(); }
    std::vector<Up> ups() { return up(); }
};

// One row per busy state. enter has to leave the instance in exactly the given state, and leave
// has to finish the procedure so that saved requests are replayed.
struct Busy {
    const char *name;
    uint8_t state;
    void (ScStateTest::*enter)();
    void (ScStateTest::*leave)();
};
// The tests address the rows by index and take the count from std::size, so a new row is combined
// with every request without further changes.
const Busy kBusyStates[] = {
    {"starting up", SC_ST_NULL, &ScStateTest::startingUp, &ScStateTest::startedUp},
    {"bonding", SC_ST_LOCAL_POST_LISBON_BONDING, &ScStateTest::bonding, &ScStateTest::bondingFailed},
    {"paired by the phone", SC_ST_REMOTE_BONDING, &ScStateTest::remotePairing, &ScStateTest::remotePairingLost},
    {"authorising", SC_ST_AUTHORISATION, &ScStateTest::authorising, &ScStateTest::authorisationRefused},
    {"authenticating", SC_ST_AUTHENTICATE, &ScStateTest::authenticating, &ScStateTest::authenticationFailed},
    {"encrypting", SC_ST_ENCRYPT, &ScStateTest::encrypting, &ScStateTest::encryptionFailed},
    {"reading out-of-band data", SC_ST_PENDING, &ScStateTest::readingOob, &ScStateTest::oobRead},
    {"re-pairing", SC_ST_REBOND, &ScStateTest::rebonding, &ScStateTest::rebondRefused},
};

// A request (for kOther where it names a phone), what shows that it ran, and
// when it runs: after the procedure, at once, at once only while starting up
// (and after any other procedure), or at once but while starting up.
enum Taken { WAITS, AT_ONCE, AT_ONCE_ONLY_STARTING_UP, AT_ONCE_BUT_STARTING_UP };
// make builds a fresh message for each test, since posting gives it away. ran looks for the
// request's effect in what was sent to the connection manager and in what went upstream.
struct Request {
    const char *name;
    void *(*make)(ScStateTest &);
    bool (*ran)(const std::vector<CmCall> &, const std::vector<Up> &);
    Taken taken;
};

// The address is checked as well as the type. While kBusy is being encrypted, for example, an
// encryption request for kBusy must not count as the one asked for kOther.
bool sentFor(const std::vector<CmCall> &c, uint16_t type)
{
    for (const CmCall &k : c)
        if (k.type == type && sameAddr(k.addr, kOther))
            return true;
    return false;
}

// Each row's evidence has to be something the busy procedures do not produce themselves, or a
// request that is still waiting would look as if it had run.
const Request kRequests[] = {
    {"bond", [](ScStateTest &) -> void * { return scBuildBondReq(scAppQueue, kOther); },
     [](const std::vector<CmCall> &c, const std::vector<Up> &) { return sentFor(c, CM_SM_REBOND_REQ); }, WAITS},
    {"debond", [](ScStateTest &) -> void * { return scBuildDebondReq(scAppQueue, kOther); },
     [](const std::vector<CmCall> &c, const std::vector<Up> &) { return sentFor(c, CM_DELETE_STORED_LINK_KEY_REQ); },
     WAITS},
    {"security mode", [](ScStateTest &) -> void * { return scBuildSetSecurityModeReq(scAppQueue, 2); },
     [](const std::vector<CmCall> &c, const std::vector<Up> &) {
         // The mode has to match too, so a security mode request that carries a value other than 2
         // does not count.
         for (const CmCall &k : c)
             if (k.type == CM_SM_SET_SECURITY_MODE_REQ && k.v[0] == 2)
                 return true;
         return false;
     },
     WAITS},
    {"encryption", [](ScStateTest &t) -> void * { return t.encryptionReq(kOther); },
     [](const std::vector<CmCall> &c, const std::vector<Up> &) { return sentFor(c, CM_SM_ENCRYPT_REQ); }, WAITS},
    {"authentication", [](ScStateTest &t) -> void * { return t.addrReq(SC_AUTHENTICATE_REQ, kOther); },
     [](const std::vector<CmCall> &c, const std::vector<Up> &) { return sentFor(c, CM_SM_AUTHENTICATE_REQ); }, WAITS},
    {"local out-of-band data", [](ScStateTest &) -> void * { return scBuildReadLocalOobDataReq(scAppQueue); },
     [](const std::vector<CmCall> &c, const std::vector<Up> &) {
         // This request names no phone, so its type alone is the evidence. That works even while
         // out-of-band data is being read, because readingOob() has already taken the procedure's
         // own request of the same type.
         for (const CmCall &k : c)
             if (k.type == CM_READ_LOCAL_OOB_DATA_REQ)
                 return true;
         return false;
     },
     WAITS},
    {"bondable mode",
     [](ScStateTest &) -> void * {
         // Filled in by hand from zeroed memory, so the type has to be set here as well.
         auto *m = static_cast<ScSetBondableModeReq *>(sched_zalloc(sizeof(ScSetBondableModeReq)));
         m->type = SC_SET_BONDABLE_MODE_REQ;
         m->mode = 1;
         return m;
     },
     [](const std::vector<CmCall> &, const std::vector<Up> &u) {
         // The effect shows upstream and not at the connection manager: an indication that carries
         // the new mode, 1.
         for (const Up &k : u)
             if (k.type() == SC_BONDABLE_MODE_IND && k.as<ScBondableModeInd>()->mode == 1)
                 return true;
         return false;
     },
     AT_ONCE_ONLY_STARTING_UP},
    {"channel register", [](ScStateTest &) -> void * { return scBuildRegisterReq(pbapAppQueue, 9, 0, 1, 0x0107); },
     [](const std::vector<CmCall> &c, const std::vector<Up> &) {
         // Both recorded values are compared, so a registration for some other channel does not
         // count.
         for (const CmCall &k : c)
             if (k.type == CM_SM_REGISTER_REQ && k.v[0] == 1 && k.v[1] == 9)
                 return true;
         return false;
     },
     AT_ONCE},
    {"channel deregister", [](ScStateTest &) -> void * { return scBuildDeregisterReq(1, 9); },
     [](const std::vector<CmCall> &c, const std::vector<Up> &) {
         // The two values are recorded the other way round than for a registration: there v[0] is
         // 1 and v[1] is 9, here v[0] is 9 and v[1] is 1.
         for (const CmCall &k : c)
             if (k.type == CM_SM_UNREGISTER_REQ && k.v[0] == 9 && k.v[1] == 1)
                 return true;
         return false;
     },
     AT_ONCE_BUT_STARTING_UP},
};

// The parameter is a pair of indexes, first into kBusyStates and then into kRequests. Eight states
// and nine requests make 72 tests.
class ScRequestInState : public ScStateTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(ScRequestInState, WaitsForTheReadyStateOrIsTakenAtOnce)
{
    const Busy &b = kBusyStates[std::get<0>(GetParam())];
    const Request &r = kRequests[std::get<1>(GetParam())];
    // kOther needs its bond before its requests run: with a stored key the encryption request goes
    // straight to CM_SM_ENCRYPT_REQ, while an unbonded phone would be authenticated first.
    bond_record(kOther, 4, 0);
    (this->*b.enter)();
    ASSERT_EQ(inst()->state, b.state);
    post(SC_PRIM, r.make(*this));
    // Takes both records right after the post. Whatever is found after the procedure was therefore
    // sent after this point.
    std::vector<CmCall> c = cm();
    std::vector<Up> u = up();
    const bool startingUp = b.state == SC_ST_NULL;
    // Bondable mode, for example, is AT_ONCE_ONLY_STARTING_UP: this is true in SC_ST_NULL, and in
    // the other seven states the effect is looked for after the procedure. Channel deregister is
    // the exact opposite.
    const bool atOnce = r.taken == AT_ONCE || (r.taken == AT_ONCE_ONLY_STARTING_UP && startingUp) ||
                        (r.taken == AT_ONCE_BUT_STARTING_UP && !startingUp);
    EXPECT_EQ(r.ran(c, u), atOnce) << "at once";
    // Even a request that is taken at once must not end or replace the running procedure.
    EXPECT_EQ(inst()->state, b.state);
    (this->*b.leave)();
    // A request already seen to run is not checked again; only a waiting one has to show its
    // effect once the procedure has ended.
    if (!atOnce) {
        c = cm();
        u = up();
        EXPECT_TRUE(r.ran(c, u)) << "after the procedure";
    }
}

INSTANTIATE_TEST_SUITE_P(, ScRequestInState,
                         ::testing::Combine(::testing::Range(0, (int)std::size(kBusyStates)),
                                            ::testing::Range(0, (int)std::size(kRequests))),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &i) {
                             // Builds a readable name such as "bond while starting up", which
                             // becomes bond_while_starting_up. Googletest accepts only letters,
                             // digits and underscores, and every name in the suite has to be
                             // different.
                             std::string n = std::string(kRequests[std::get<1>(i.param)].name) + " while " +
                                             kBusyStates[std::get<0>(i.param)].name;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

// ---- requests and events a state handles its own way ----------------------------------------

TEST_F(ScStateTest, AReplayAskedFromOutsideRunsNothingEarly)
{
    authenticating();
    post(SC_PRIM, scBuildBondReq(scAppQueue, kOther));
    // The controller replays saved requests through a message of this type. One posted from
    // outside during the authentication must not release the saved bond request.
    post(SC_PRIM, primNew<ScReplaySavedReq>(SC_REPLAY_SAVED_REQ));
    EXPECT_TRUE(cm().empty());
    EXPECT_TRUE(up().empty());
    EXPECT_EQ(inst()->state, SC_ST_AUTHENTICATE);
    authenticationFailed();
    // The end of the authentication is what releases the saved request, which starts a bonding
    // with kOther.
    EXPECT_TRUE(sentFor(cm(), CM_SM_REBOND_REQ));
    // And in the ready state it is nothing at all, as an encryption change is.
    up();
    post(SC_PRIM, primNew<ScReplaySavedReq>(SC_REPLAY_SAVED_REQ));
    // Built here but posted only further down, once the controller is back in the ready state.
    auto *e = dm<DmSmEncryptionChangeInd>(DM_SM_ENCRYPTION_CHANGE_IND, kOther);
    e->encrypted = 1;
    bonding_cfm(kOther, 5);   // end the bonding the replay started
    cm();
    up();
    ASSERT_EQ(inst()->state, SC_ST_READY);
    post(SC_PRIM, primNew<ScReplaySavedReq>(SC_REPLAY_SAVED_REQ));
    post(CLASS_DM, e);
    EXPECT_TRUE(cm().empty());
    EXPECT_TRUE(up().empty());
    EXPECT_EQ(inst()->state, SC_ST_READY);
}

TEST_F(ScStateTest, CancelDuringARepairingLeavesTheSavedBondAlone)
{
    // Elsewhere a cancel answers the saved bond request at once.
    authenticating();
    post(SC_PRIM, scBuildBondReq(scAppQueue, kOther));
    // The request has not started yet, so the cancel can take it out of the saved ones and answer
    // it as cancelled. The check after the authentication shows that nothing of it is left to run.
    post(SC_PRIM, scBuildCancelBondReq(scAppQueue, kOther));
    std::vector<Up> u = of(up(), SC_BOND_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<ScBondCfm>()->result, SC_RESULT_CANCELLED);
    authenticationFailed();
    EXPECT_FALSE(sentFor(cm(), CM_SM_REBOND_REQ));
    up();

    rebonding();
    // The same two messages during a re-pairing: the cancel gets no answer and sends nothing, and
    // the saved bond request still runs when the re-pairing has been refused.
    post(SC_PRIM, scBuildBondReq(scAppQueue, kOther));
    post(SC_PRIM, scBuildCancelBondReq(scAppQueue, kOther));
    EXPECT_TRUE(of(up(), SC_BOND_CFM).empty());
    EXPECT_TRUE(of(cm(), CM_SM_CANCEL_BONDING_REQ).empty());
    EXPECT_EQ(inst()->state, SC_ST_REBOND);
    rebondRefused();
    EXPECT_TRUE(sentFor(cm(), CM_SM_REBOND_REQ));
}

TEST_F(ScStateTest, PinRequestDuringARepairingIsRefused)
{
    rebonding();
    auto *pin = dm<DmSmPinRequestInd>(DM_SM_PIN_REQUEST_IND, kBusy);
    pin->cod = 0x5A020C;
    post(CLASS_DM, pin);
    std::vector<CmCall> c = of(cm(), CM_SM_PIN_REQUEST_RES);
    ASSERT_EQ(c.size(), 1u);
    // Zero in the first value is the refusal. It goes out although the application is still being
    // asked about the re-pairing.
    EXPECT_EQ(c[0].v[0], 0u);
    // A passkey question could be waiting for the phone's name. Answering the lookup first makes
    // the check for no question meaningful.
    name_lookup(kBusy, "Busy");
    EXPECT_TRUE(of(up(), SC_PASSKEY_IND).empty());
    EXPECT_EQ(inst()->state, SC_ST_REBOND);
}

TEST_F(ScStateTest, JustWorksAnswerDuringAnAuthenticationAnswersTheComparison)
{
    ready();
    for (uint8_t accept : {1, 0}) {
        // Each round uses its own phone, 0x71 when accepting and 0x70 when refusing, so a bond
        // left by the first cannot affect the second.
        const BdAddr a = phone(0x70 + accept);
        post(SC_PRIM, addrReq(SC_AUTHENTICATE_REQ, a));
        io_request(a);
        // Capability 1 with requirements 5 selects the comparison, so the application is asked to
        // compare numbers and then answers with the just-works message.
        io_response(a, 1, 5);
        auto *conf = dm<DmSmUserConfirmRequestInd>(DM_SM_USER_CONFIRM_REQUEST_IND, a);
        conf->numericValue = 424242;
        post(CLASS_DM, conf);
        name_lookup(a, "Phone");
        ASSERT_EQ(of(up(), SC_SSP_COMPARE_IND).size(), 1u);
        // Clears the earlier requests, so the counts below cover the answer alone.
        cm();
        post(SC_PRIM, scBuildSspJustWorksRes(accept, a, 1, 0));
        std::vector<CmCall> c = cm();
        EXPECT_EQ(of(c, CM_SM_USER_CONFIRMATION_REQUEST_RES).size(), accept ? 1u : 0u);
        EXPECT_EQ(of(c, CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES).size(), accept ? 0u : 1u);
        authenticated(a, accept);
        up();
        ASSERT_EQ(inst()->state, SC_ST_READY);
    }
}

TEST_F(ScStateTest, JustWorksDuringAnEncryptionIsAskedAfterTheKeyAndEncryptsOnlyWhenAccepted)
{
    ready();
    for (uint8_t accept : {1, 0}) {
        const BdAddr a = phone(0x80 + accept);
        post(SC_PRIM, encryptionReq(a));
        ASSERT_EQ(of(cm(), CM_SM_AUTHENTICATE_REQ).size(), 1u);   // no bond: authenticated first
        io_request(a);
        // A phone with capability 3 gives model 2 in every row of the association table, so no
        // number can be compared and the application is asked for a plain yes or no.
        io_response(a, 3, 0);
        link_key(a, 4, 0x4A);
        ScDbRecord rec;
        EXPECT_EQ(scDbRead(&a, &rec), 0);   // kept until the answer
        // The authentication succeeds before the application has answered. The key stays out of
        // the database and the encryption is held until the answer arrives.
        authenticated(a, 1);
        name_lookup(a, "Phone");
        ASSERT_EQ(of(up(), SC_SSP_JUSTWORKS_IND).size(), 1u);
        cm();
        post(SC_PRIM, scBuildSspJustWorksRes(accept, a, 1, 0));
        // Accepting stores the key and starts the encryption; refusing does neither and ends the
        // procedure.
        ASSERT_EQ(of(cm(), CM_SM_ENCRYPT_REQ).size(), accept ? 1u : 0u);
        if (accept) {
            ASSERT_EQ(scDbRead(&a, &rec), 1);
            EXPECT_EQ(rec.linkKey[0], 0x4A);
            EXPECT_EQ(rec.linkKeyType, 4);
            // Only the accepted round needs this confirmation. In the refused one the application
            // already has its result, since no encryption was started.
            auto *ec = dm<DmSmEncryptCfm>(DM_SM_ENCRYPT_CFM, a);
            ec->success = 1;
            ec->encrypted = 1;
            post(CLASS_DM, ec);
        }
        std::vector<Up> u = of(up(), SC_ENCRYPTION_CFM);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].as<ScEncryptionCfm>()->result, accept ? SC_RESULT_SUCCESS : SC_RESULT_JUSTWORKS_REFUSED);
        // scDbRead returns 1 for a stored record and 0 for none, so its result has to equal
        // accept.
        EXPECT_EQ(scDbRead(&a, &rec), accept);
        ASSERT_EQ(inst()->state, SC_ST_READY);
    }
}

TEST_F(ScStateTest, AuthorisationIsRefusedDuringAnEncryptionAndWaitsOutARepairing)
{
    bond_record(kOther, 4, 1);   // trusted: the ready state answers yes at once
    encrypting();
    post(CLASS_DM, authoriseInd(kOther));
    std::vector<CmCall> c = of(cm(), CM_SM_AUTHORISE_RES);
    ASSERT_EQ(c.size(), 1u);
    // The second value is the verdict. It is 0 here although kOther is trusted, because an
    // encryption is running.
    EXPECT_EQ(c[0].v[1], 0u);
    encryptionFailed();
    up();

    rebonding();
    post(CLASS_DM, authoriseInd(kOther));
    // During a re-pairing there is no verdict yet, neither yes nor no. The indication is kept, and
    // the trusted bond gives the yes afterwards.
    EXPECT_TRUE(of(cm(), CM_SM_AUTHORISE_RES).empty());
    rebondRefused();
    c = of(cm(), CM_SM_AUTHORISE_RES);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(sameAddr(c[0].addr, kOther));
    EXPECT_EQ(c[0].v[1], 1u);
}

TEST_F(ScStateTest, PhonesIoCapabilitiesBeforeStartUpAreDroppedAndAfterItStartAPairing)
{
    // Before start-up: nothing starts, an application's bonding runs at once.
    io_response(kBusy, 3, 0);
    ready();
    EXPECT_EQ(inst()->state, SC_ST_READY);
    post(SC_PRIM, scBuildBondReq(scAppQueue, kOther));
    EXPECT_TRUE(sentFor(cm(), CM_SM_REBOND_REQ));
    // Ends the bonding so that the second half starts from the ready state again.
    bonding_cfm(kOther, 5);
    up();
    // Ready: the phone's pairing holds the application's bonding off.
    io_response(kBusy, 3, 0);
    // The capabilities alone, without a request from the application, now start a pairing by the
    // phone, and the bond request that follows has to wait.
    EXPECT_EQ(inst()->state, SC_ST_REMOTE_BONDING);
    post(SC_PRIM, scBuildBondReq(scAppQueue, kOther));
    EXPECT_FALSE(sentFor(cm(), CM_SM_REBOND_REQ));
}

TEST_F(ScStateTest, FailedConnectOfThePairingPhoneEndsItsPairingButKeepsItsBond)
{
    // Out of a phone's pairing a missing key forgets the bond, as in the ready state.
    bond_record(kOther, 4, 0);
    readingOob();
    auto *k = dm<DmAclConnectedInd>(DM_ACL_CONNECTED_IND, kOther);
    // The same status is used in both halves. Only the state differs: reading out-of-band data
    // here, a pairing by that phone below.
    k->status = DM_STATUS_KEY_MISSING;
    post(CLASS_DM, k);
    ScDbRecord rec;
    EXPECT_EQ(scDbRead(&kOther, &rec), 0);
    // Ends the read, so that the second half can enter its pairing from the ready state.
    oobRead();
    up();

    bond_record(kBusy, 4, 0);
    remotePairing();
    auto *f = dm<DmAclConnectedInd>(DM_ACL_CONNECTED_IND, kBusy);
    f->status = DM_STATUS_KEY_MISSING;
    post(CLASS_DM, f);
    // The pairing is reported to the application once, as failed. The stored bond survives and the
    // controller is ready again.
    std::vector<Up> u = of(up(), SC_BOND_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<ScBondInd>()->result, SC_RESULT_FAILED);
    EXPECT_EQ(scDbRead(&kBusy, &rec), 1);
    EXPECT_EQ(inst()->state, SC_ST_READY);
}

TEST_F(ScStateTest, AnotherPhonesKeyDuringAnEncryptionGoesToItsOwnBondOnly)
{
    ready();
    bond_record(kOther, 4, 0, 0x11);
    // kBusy has no bond, so the encryption begins with an authentication, and the key that comes
    // out of it is held until the comparison is answered.
    post(SC_PRIM, encryptionReq(kBusy));
    io_request(kBusy);
    io_response(kBusy, 1, 5);
    link_key(kBusy, 5, 0x4A);
    // This key belongs to a phone outside the procedure. It replaces the 0x11 key in kOther's
    // record at once and must not touch the key held for kBusy.
    link_key(kOther, 4, 0x77);
    ScDbRecord rec;
    ASSERT_EQ(scDbRead(&kOther, &rec), 1);
    EXPECT_EQ(rec.linkKey[0], 0x77);
    EXPECT_EQ(rec.linkKeyType, 4);
    // The comparison was accepted; the encrypted phone's bond takes its own key.
    auto *conf = dm<DmSmUserConfirmRequestInd>(DM_SM_USER_CONFIRM_REQUEST_IND, kBusy);
    post(CLASS_DM, conf);
    name_lookup(kBusy, "Busy");
    ASSERT_EQ(of(up(), SC_SSP_COMPARE_IND).size(), 1u);
    // Both the application's yes and the successful authentication are in before the encryption is
    // requested and kBusy's key is expected in the database.
    post(SC_PRIM, scBuildSspCompareRes(1, kBusy, 1, 0));
    authenticated(kBusy, 1);
    ASSERT_EQ(of(cm(), CM_SM_ENCRYPT_REQ).size(), 1u);
    ASSERT_EQ(scDbRead(&kBusy, &rec), 1);
    // The first and the last byte are checked, so a key copied only in part, or mixed with
    // kOther's 0x77, would be noticed.
    EXPECT_EQ(rec.linkKey[0], 0x4A);
    EXPECT_EQ(rec.linkKey[15], 0x4A);
    EXPECT_EQ(rec.linkKeyType, 5);
}

} // namespace
} // namespace sctest
