// The server's record and listening, the CONNECT checks, the user's answer,
// and digest authentication in both directions.
#include <gtest/gtest.h>

#include <cstring>

#include "apps/pbap_app.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "log_capture.h"
#include "profiles/common_lib.h"
#include "tests/pse/pse_rig.h"

using namespace pserig;

namespace {

const Bytes kTargetHeader = header(0x46, TARGET);

// Null means none or more than one message of the type, so a single ASSERT_NE in the caller covers
// both.
template <typename T> const T *only(Rig &rig, PrimType type)
{
    std::vector<Msg> v = rig.appOf(type);
    return v.size() == 1 ? v[0].as<T>() : nullptr;
}

// Gives the first match as a pointer into v, so callers keep the vector in a local variable while
// they use the result.
const Msg *findCm(const std::vector<Msg> &v, PrimType type)
{
    for (const Msg &m : v)
        if (m.type() == type)
            return &m;
    return nullptr;
}

// The Description of a CONNECT response, as ASCII.
std::string description(const Bytes &p)
{
    // The response's fixed head takes 7 bytes: code, length, version, flags and maximum packet.
    // Headers follow as an id and a big-endian length that counts its own three bytes, so text
    // starts at off + 3 and has n - 3 bytes. A length below 3 ends the walk, since 0 would never
    // move off forward. Headers without a length field are not understood here.
    for (size_t off = 7; off + 3 <= p.size();) {
        size_t n = (size_t)(p[off + 1] << 8 | p[off + 2]);
        if (n < 3)
            break;
        if (p[off] == 0x05)
            return ascii(p.data() + off + 3, (uint32_t)(n - 3));
        off += n;
    }
    return "";
}

// The nonce of the Unauthorized packet's challenge (nonce tag at its end).
Bytes nonceOf(const Bytes &p)
{
    return p.size() >= 16 ? Bytes(p.end() - 16, p.end()) : Bytes{};
}

Bytes authResponse(const Bytes &digest)
{
    return header(0x4E, cat({{0x00, 0x10}, digest}));
}

TEST(PseRecord, RegisteredWithTheChannelAndActivationBytesThenListens)
{
    Rig rig;
    std::vector<Msg> start = rig.cm();
    const Msg *reg = findCm(start, CM_REGISTER_REQ);
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg->as<CmRegisterReq>()->count, 1);
    EXPECT_EQ(reg->as<CmRegisterReq>()->uuids[0], 0x112Eu);

    // These two bytes must come back in the record's last two values, as 0x08, 0x0B and 0x08,
    // 0x01. CHANNEL is the record's other variable part.
    rig.activate(0x0B, 0x01);
    std::vector<Msg> v = rig.cm();
    const Msg *sds = findCm(v, CM_SDS_REGISTER_REQ);
    ASSERT_NE(sds, nullptr);
    const Bytes expected = {
        0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2F, 0x09, 0x00, 0x04, 0x35, 0x11, 0x35, 0x03, 0x19,
        0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, CHANNEL, 0x35, 0x03, 0x19, 0x00, 0x08, 0x09, 0x00,
        0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x00, 0x09, 0x01, 0x00, 0x25, 0x14,
        'P',  'h',  'o',  'n',  'e',  'b',  'o',  'o',  'k',  ' ',  'A',  'c',  'c',  'e',  's',  's',
        ' ',  'P',  'S',  'E',  0x09, 0x03, 0x11, 0x08, 0x0B, 0x09, 0x03, 0x14, 0x08, 0x01};
    const CmSdsRegisterReq *r = sds->as<CmSdsRegisterReq>();
    EXPECT_EQ(Bytes(r->record, r->record + r->length), expected);

    const Msg *able = findCm(v, CM_CONNECT_ABLE_REQ);
    ASSERT_NE(able, nullptr);
    const CmConnectAbleReq *a = able->as<CmConnectAbleReq>();
    EXPECT_EQ(a->classBits, 0x100000u);
    EXPECT_EQ(a->acceptTimeout, 0);
    EXPECT_EQ(a->maxFrameSize, 1012);
    EXPECT_EQ(a->serverChannel, CHANNEL);
    EXPECT_EQ(a->serviceUuid, 0x112F);

    // An incoming link must be answered with the modem signals for that link id, computed here by
    // the same library function.
    rig.connectIn();
    std::vector<Msg> linked = rig.cm();
    const Msg *ctl = findCm(linked, CM_CONTROL_REQ);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->as<CmControlReq>()->linkId, LINK);
    EXPECT_EQ(ctl->as<CmControlReq>()->modemStatus, rfcModemStatusToSignals(5, RFC_ROLE_DCE));
}

TEST(PseRecord, FailedRegistrationIsTriedAgain)
{
    Rig rig;
    // The confirmations are posted by hand because this test needs the record's registration to
    // fail.
    auto *reg = Rig::make<CmRegisterCfm>(CM_REGISTER_CFM);
    reg->serverChannel = CHANNEL;
    rig.post(reg);
    rig.user(pseBuildActivateReq(pbapAppQueue, 3, 3));
    // Discards the first registration request, so the one found below can only be the repeat.
    rig.cm();
    auto *sds = Rig::make<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    sds->result = 14;
    rig.post(sds);
    std::vector<Msg> v = rig.cm();
    EXPECT_NE(findCm(v, CM_SDS_REGISTER_REQ), nullptr);
    // Listening must wait for a registered record, so no such request may follow the failure.
    EXPECT_EQ(findCm(v, CM_CONNECT_ABLE_REQ), nullptr);
}

struct ConnectCase {
    const char *what;
    Bytes packet;
    uint8_t code;            // 0: accepted with PSE_CONNECT_IND
    const char *description; // of a refusal
};

TEST(PseConnect, ChecksOfTheClientsPacket)
{
    const Bytes prefix(TARGET.begin(), TARGET.begin() + 4);
    Bytes wrong = TARGET;
    // Flips one bit in the last byte, so a comparison that stops early would accept it.
    wrong[15] ^= 1;
    Bytes longer = TARGET;
    longer.push_back(0);
    // The rows lie on both sides of the limits: 254 is refused and 255 accepted, 17 Target bytes
    // are refused while the first 4 of the right ones pass. The Target running past the packet
    // claims 0x20 bytes where 4 are present. An early GET gets a bare three-byte refusal with no
    // description.
    const ConnectCase cases[] = {
        {"a GET before any CONNECT", packet(0x83, typeHeader("x-bt/phonebook")), 0xC3, ""},
        {"maximum 254", connectPacket(254, kTargetHeader), 0xC0, "INVALID max packet length"},
        {"shorter than a CONNECT head", {0x80, 0x00, 0x05, 0x10, 0x00}, 0xC0, "INVALID max packet length"},
        {"no Target", connectPacket(0x400, header(0x4A, TARGET)), 0xC0, "Target missing"},
        {"empty Target", connectPacket(0x400, header(0x46, {})), 0xC0, "Target missing"},
        {"another Target", connectPacket(0x400, header(0x46, wrong)), 0xC0, "Target missing"},
        {"Target of 17 bytes", connectPacket(0x400, header(0x46, longer)), 0xC0, "Target missing"},
        {"Target running past the packet", connectPacket(0x400, Bytes{0x46, 0x00, 0x20, 0x79}), 0xC0,
         "Target missing"},
        {"maximum 255", connectPacket(255, kTargetHeader), 0, ""},
        {"a prefix of the target", connectPacket(0x400, header(0x46, prefix)), 0, ""},
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.activate();
        rig.connectIn();
        rig.cm();
        rig.client(c.packet);
        std::vector<Bytes> out = rig.sent();
        std::vector<Msg> ind = rig.appOf(PSE_CONNECT_IND);
        if (c.code == 0) {
            EXPECT_TRUE(out.empty());
            ASSERT_EQ(ind.size(), 1u);
            EXPECT_EQ(ind[0].as<PseConnectInd>()->connectionId, CONNECTION_ID);
            EXPECT_TRUE(bdAddrSame(&ind[0].as<PseConnectInd>()->addr, &CLIENT));
            // Nothing has been sent yet in this case, because the reply to the client waits for
            // the user's answer.
            continue;
        }
        EXPECT_TRUE(ind.empty());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][0], c.code);
        if (c.code == 0xC3)
            EXPECT_EQ(out[0], Bytes({0xC3, 0x00, 0x03}));
        else
            EXPECT_EQ(description(out[0]), c.description);
    }
}

TEST(PseConnect, ClientMaximumIsCappedAndLessSixteen)
{
    // The cap comes before the subtraction: 0x400 gives 1024 - 16 = 1008, while 0xFFFF is first
    // cut to 16384 and then gives 16368, the same as 16384 itself.
    const std::pair<uint16_t, uint32_t> cases[] = {{0x400, 0x400 - 16}, {16384, 16368}, {0xFFFF, 16368}};
    for (const auto &c : cases) {
        Rig rig;
        rig.activate();
        rig.connectIn();
        rig.client(connectPacket(c.first, kTargetHeader));
        const PseConnectInd *ind = only<PseConnectInd>(rig, PSE_CONNECT_IND);
        ASSERT_NE(ind, nullptr);
        EXPECT_EQ(ind->maxPacket, c.second);
    }
}

TEST(PseConnect, UsersAnswerGivesSuccessOrItsRefusal)
{
    // With the 7-byte head, the 5-byte connection id and the 19-byte header holding TARGET, the
    // response has 31 bytes, 0x1F. That is why a user maximum of 31 still succeeds and 30 turns
    // the acceptance into a refusal. Refusals carry 0x00FF in place of the user's maximum.
    const Bytes idWho = cat({connectionIdHeader(CONNECTION_ID), header(0x4A, TARGET)});
    struct Case {
        uint16_t userMax;
        uint8_t response;
        Bytes expected;
    } cases[] = {
        {0x0800, 0x20, cat({{0xA0, 0x00, 0x1F, 0x10, 0x00, 0x08, 0x00}, idWho})},
        {31, 0x20, cat({{0xA0, 0x00, 0x1F, 0x10, 0x00, 0x00, 0x1F}, idWho})},
        {30, 0x20, cat({{0xCD, 0x00, 0x1F, 0x10, 0x00, 0x00, 0xFF}, idWho})},
        {0x0800, 0x43, cat({{0xC4, 0x00, 0x1F, 0x10, 0x00, 0x00, 0xFF}, idWho})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.userMax);
        Rig rig;
        rig.activate();
        rig.connectIn();
        rig.client(connectPacket(0x400, kTargetHeader));
        rig.user(pseBuildConnectRes(CONNECTION_ID, c.userMax, c.response));
        std::vector<Bytes> out = rig.sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.expected);
        // Only a success opens the connection: a GET is then served, not refused.
        rig.client(packet(0x83, cat({typeHeader("x-bt/vcard"), header(0x01, ucs2("1.vcf"))})));
        bool served = !rig.appOf(PSE_PULL_VCARD_ENTRY_IND).empty();
        EXPECT_EQ(served, c.expected[0] == 0xA0);
        rig.sent();
    }
}

TEST(PseConnect, AcceptingAfterTheClientLeftReportsNoConnection)
{
    Rig rig;
    rig.activate();
    rig.connectIn();
    rig.client(connectPacket(0x400, kTargetHeader));
    rig.linkLost();
    // Clears what the lost link itself reported, so the indication below belongs to the late
    // answer.
    rig.app();
    rig.user(pseBuildConnectRes(CONNECTION_ID, 0x400, 0x20));
    const PseDisconnectInd *ind = only<PseDisconnectInd>(rig, PSE_DISCONNECT_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->connectionId, PSE_NO_CONNECTION);
}

// ---- the server challenges the client ----------------------------------------------------

struct Challenged {
    Rig rig;
    Bytes nonce;
    // The client's CONNECT comes first and is then answered with a challenge instead of an
    // acceptance. Its indication is discarded, so those counted in the tests come from later
    // packets.
    explicit Challenged(const std::string &password)
    {
        rig.activate();
        rig.connectIn();
        rig.client(connectPacket(0x400, kTargetHeader));
        rig.app();
        rig.user(pseBuildAuthChallengeReq((const uint8_t *)password.data(), (uint8_t)password.size()));
        std::vector<Bytes> out = rig.sent();
        // A constructor cannot use the fatal ASSERT macros, so the nonce just stays empty when the
        // reply is not one packet. The packets are kept in first for the tests to check.
        if (out.size() == 1)
            nonce = nonceOf(out[0]);
        first = out;
    }
    // A re-sent CONNECT with the digest of the password; what it gave.
    std::vector<Bytes> answer(const std::string &password)
    {
        // The digest uses the nonce field as it is now: after a new challenge a test must store
        // the new nonce before calling this.
        rig.client(connectPacket(0x400, cat({kTargetHeader, authResponse(md5Digest(nonce, password))})));
        return rig.sent();
    }
    std::vector<Bytes> first;
};

TEST(PseServerChallenge, UnauthorizedOffers4000AndTheRightDigestPasses)
{
    Challenged c("1234");
    ASSERT_EQ(c.first.size(), 1u);
    // The length 0x1C is 28: a 7-byte head, then a challenge header of 0x15 = 21 bytes, made of 3
    // for id and length, 2 for the nonce's tag and size, and 16 for the nonce. The offered maximum
    // is 0x4000.
    const Bytes head = {0xC1, 0x00, 0x1C, 0x10, 0x00, 0x40, 0x00, 0x4D, 0x00, 0x15, 0x00, 0x10};
    ASSERT_EQ(c.first[0].size(), 28u);
    EXPECT_EQ(Bytes(c.first[0].begin(), c.first[0].begin() + 12), head);

    // The right digest brings no packet at once; the user is told of the success first and then
    // asked about the connection.
    EXPECT_TRUE(c.answer("1234").empty());
    std::vector<Msg> v = c.rig.app();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].type(), PSE_AUTH_SUCCESS_IND);
    EXPECT_EQ(v[1].type(), PSE_CONNECT_IND);
}

TEST(PseServerChallenge, WrongOrMissingDigestChallengesAgainWithTheSameNonce)
{
    Challenged c("1234");
    std::vector<Bytes> out = c.answer("4321");
    ASSERT_EQ(out.size(), 1u);
    // The repeated challenge is byte for byte the first one, so a client may still answer with the
    // nonce it already has.
    EXPECT_EQ(out[0], c.first[0]);
    c.rig.client(connectPacket(0x400, kTargetHeader));
    out = c.rig.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.first[0]);
    EXPECT_TRUE(c.rig.appOf(PSE_CONNECT_IND).empty());
}

TEST(PseServerChallenge, ChallengeBeforeAnyConnectIsTheShortForm)
{
    Rig rig;
    rig.activate();
    rig.connectIn();
    rig.user(pseBuildAuthChallengeReq((const uint8_t *)"99", 2));
    std::vector<Bytes> out = rig.sent();
    ASSERT_EQ(out.size(), 1u);
    // 24 bytes are a 3-byte head and the 21-byte challenge header; version, flags and maximum are
    // left out because no CONNECT is being answered.
    ASSERT_EQ(out[0].size(), 24u);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 8), Bytes({0xC1, 0x00, 0x18, 0x4D, 0x00, 0x15, 0x00, 0x10}));
}

TEST(PseServerChallenge, EachChallengeHasAFreshNonce)
{
    Challenged c("1234");
    c.rig.user(pseBuildAuthChallengeReq((const uint8_t *)"1234", 4));
    std::vector<Bytes> out = c.rig.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(nonceOf(out[0]), c.nonce);
    EXPECT_EQ(c.answer("1234").size(), 1u); // the old nonce's digest no longer passes
}

// A password the server cannot keep leaves none behind: neither the old
// one, nor the empty one, nor the long one passes until a valid one is set.
TEST(PseServerChallenge, TooLongPasswordClearsTheStoredOne)
{
    Challenged c("1234");
    // At 16 characters this is too long to be kept. Its first 15 are tried as well, which would
    // pass if the server had stored a shortened copy.
    const std::string longer = "0123456789abcdef";
    c.rig.user(pseBuildAuthChallengeReq((const uint8_t *)longer.data(), (uint8_t)longer.size()));
    std::vector<Bytes> out = c.rig.sent();
    ASSERT_EQ(out.size(), 1u);
    // The new nonce is taken over so that the attempts below fail because of the password and not
    // because of an outdated nonce.
    c.nonce = nonceOf(out[0]);
    for (const std::string &tried : {std::string("1234"), std::string(""), longer, longer.substr(0, 15)}) {
        SCOPED_TRACE(tried);
        EXPECT_EQ(c.answer(tried).size(), 1u);
        EXPECT_TRUE(c.rig.appOf(PSE_CONNECT_IND).empty());
    }
    c.rig.user(pseBuildAuthChallengeReq((const uint8_t *)"5678", 4));
    out = c.rig.sent();
    ASSERT_EQ(out.size(), 1u);
    c.nonce = nonceOf(out[0]);
    EXPECT_TRUE(c.answer("5678").empty());
    EXPECT_EQ(c.rig.appOf(PSE_CONNECT_IND).size(), 1u);
}

TEST(PseServerChallenge, ServingRequestsNeedTheDigestToo)
{
    Rig rig;
    rig.activate();
    rig.open();
    rig.user(pseBuildAuthChallengeReq((const uint8_t *)"77", 2));
    std::vector<Bytes> out = rig.sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 24u);
    Bytes nonce = nonceOf(out[0]);
    const Bytes get = cat({typeHeader("x-bt/vcard"), header(0x01, ucs2("1.vcf"))});
    rig.client(packet(0x83, get));
    // On an open connection a GET without the digest gets the same challenge again, and the user
    // hears nothing of it. The same GET with the digest is passed on.
    EXPECT_EQ(rig.sent(), std::vector<Bytes>{out[0]});
    EXPECT_TRUE(rig.appOf(PSE_PULL_VCARD_ENTRY_IND).empty());
    rig.client(packet(0x83, cat({get, authResponse(md5Digest(nonce, "77"))})));
    EXPECT_EQ(rig.appOf(PSE_PULL_VCARD_ENTRY_IND).size(), 1u);
}

// ---- the client challenges the server -----------------------------------------------------------

struct ClientChallenge {
    Rig rig;
    // Fixed, so the test can work out the digest the server should send.
    Bytes nonce = Bytes(16, 0x5A);
    explicit ClientChallenge(uint8_t options)
    {
        rig.activate();
        rig.connectIn();
        Bytes ch = cat({{0x00, 0x10}, nonce, {0x01, 0x01, options}});
        rig.client(connectPacket(0x400, cat({kTargetHeader, header(0x4D, ch)})));
        // The connect indication is discarded before the user accepts. The challenge indication
        // the tests look for is therefore one that follows the acceptance.
        rig.app();
        rig.user(pseBuildConnectRes(CONNECTION_ID, 0x800, 0x20));
    }
};

TEST(PseClientChallenge, AnswerHeldUntilThePasswordThenSentWithTheDigest)
{
    struct Case {
        // With option 0x01 the name "car" follows the digest as tag, length 3 and text. With 0x00
        // it is left out even though the user supplies it.
        uint8_t options;
        Bytes responseTail; // after the digest
    } cases[] = {{0x01, {0x01, 0x03, 'c', 'a', 'r'}}, {0x00, {}}};
    for (const Case &k : cases) {
        ClientChallenge c(k.options);
        EXPECT_TRUE(c.rig.sent().empty());
        const PseAuthChallengeInd *ind = only<PseAuthChallengeInd>(c.rig, PSE_AUTH_CHALLENGE_IND);
        ASSERT_NE(ind, nullptr);
        EXPECT_EQ(ind->one, 1);
        EXPECT_TRUE(bdAddrSame(&ind->addr, &CLIENT));

        c.rig.user(pseBuildAuthResponseRes((const uint8_t *)"0000", 4, "car"));
        std::vector<Bytes> out = c.rig.sent();
        ASSERT_EQ(out.size(), 1u);
        Bytes auth = header(0x4E, cat({{0x00, 0x10}, md5Digest(c.nonce, "0000"), k.responseTail}));
        // 31 bytes are the plain success response, to which the authentication header is added: 21
        // bytes without a name give 52, and 26 bytes with "car" give 57.
        Bytes expected = cat({{0xA0}, u16((uint16_t)(31 + auth.size())), {0x10, 0x00, 0x08, 0x00},
                              connectionIdHeader(CONNECTION_ID), header(0x4A, TARGET), auth});
        EXPECT_EQ(out[0], expected);
    }
}

// The response field holds 16 bytes; a larger length must not read on.
TEST(PseClientChallenge, ResponsePasswordLengthAboveSixteenIsClamped)
{
    ClientChallenge c(0);
    c.rig.app();
    const std::string pw = "0123456789ABCDEF";
    // The stated length is 300 for a 16-byte password. The digest must come out as that of these
    // 16 bytes.
    c.rig.user(pseBuildAuthResponseRes((const uint8_t *)pw.data(), 300, nullptr));
    std::vector<Bytes> out = c.rig.sent();
    ASSERT_EQ(out.size(), 1u);
    Bytes digest = md5Digest(c.nonce, pw);
    // With options 0 no name follows, so the digest is the last 16 bytes of the packet.
    EXPECT_EQ(Bytes(out[0].end() - 16, out[0].end()), digest);
}

TEST(PseSecrets, PasswordsAndDigestsNeverLogged)
{
    // Must exist before the server is challenged, so that lines logged during set-up are searched
    // too.
    LogCapture log;
    Challenged c("S3cr3tPw");
    c.answer("Wr0ngPw");
    // Too long to be kept, so the refusal path is covered as well. The search below uses its first
    // 16 characters and so finds a shortened copy of that length.
    c.rig.user(pseBuildAuthChallengeReq((const uint8_t *)"0123456789abcdefXY", 18));
    c.rig.sent();
    // This digest of the right password is not sent by the client here. A log line could hold it
    // only if the server wrote out the value it expected when it checked the wrong one.
    Bytes digest = md5Digest(c.nonce, "S3cr3tPw");
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[0]);
    std::string digestHex;
    for (uint8_t b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        digestHex += hex;
    }
    for (const std::string &line : LogCapture::all()) {
        EXPECT_EQ(line.find("S3cr3tPw"), std::string::npos) << line;
        EXPECT_EQ(line.find("Wr0ngPw"), std::string::npos) << line;
        EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
        EXPECT_EQ(line.find(digestHex), std::string::npos) << line;
    }
}

TEST(PseSecurity, LevelConvertedAndConfirmedToTheAsker)
{
    Rig rig;
    // Sent without activating the server first: the confirmation must come back to the asking
    // queue even so.
    rig.user(pseBuildSetIncomingSecurityReq(pbapAppQueue, 1));
    const PseSecurityCfm *cfm = only<PseSecurityCfm>(rig, PSE_SET_INCOMING_SECURITY_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
}

} // namespace
