// Requests of an open connection: the GET kinds, the user's answers and
// data, SETPATH over the folder tree, ABORT, DISCONNECT, malformed and empty
// packets, link loss and deactivation.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "apps/pbap_app.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "tests/pse/pse_rig.h"

using namespace pserig;

namespace {

Bytes nameHeader(const std::string &name)
{
    return header(0x01, ucs2(name));
}

// A GET with the final bit set (0x83) that names the object by Type and Name. Extra headers such
// as Application Parameters go last, after the Name.
Bytes get(const std::string &type, const std::string &name, const Bytes &more = {})
{
    return packet(0x83, cat({connectionIdHeader(CONNECTION_ID), typeHeader(type), nameHeader(name), more}));
}

// For a phone book a count of 0 asks for its size instead of its contents, so maxList(0) turns a
// pull into a size request.
Bytes maxList(uint16_t n)
{
    return appParams({{0x04, u16(n)}});
}

// A fresh server with an accepted CONNECT and empty output queues. The frame size sets how the
// server cuts its packets: the default 1012 takes a short answer in one piece, while 127 forces a
// long body into several, which the tests of partial sending need.
struct Serving {
    Rig rig;
    explicit Serving(uint16_t frame = 1012)
    {
        rig.activate();
        rig.connectIn(frame);
        rig.client(connectPacket(0x1000, header(0x46, TARGET)));
        rig.user(pseBuildConnectRes(CONNECTION_ID, 0x2000, PSE_RESPONSE_SUCCESS));
        rig.sent();
        rig.app();
        rig.cm();
    }
    // The one indication the request gave.
    Msg one(const Bytes &request)
    {
        rig.client(request);
        std::vector<Msg> v = rig.app();
        // A wrong count is recorded but does not stop the test. With no indication at all the
        // returned message has a null p, which the table tests check before they read the type.
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? Msg{0, nullptr} : v[0];
    }
    // Posts the user's response and returns the whole packets it led to, with each piece
    // confirmed. An empty result means that the server sent no complete packet.
    std::vector<Bytes> answer(void *res)
    {
        rig.user(res);
        return rig.sent();
    }
};

// Length 3 is the bare packet header, so this response carries no headers, not even a Connection
// ID.
const Bytes kBadRequest = {0xC0, 0x00, 0x03};

TEST(PseGet, PhoneBookKinds)
{
    // Eight different bytes, so a swapped or shifted byte order in the parsed filter would show.
    const uint64_t filter = 0x0102030405060708ull;
    // The tags are 0x06 filter, 0x07 format, 0x04 maximum count and 0x05 start offset. They are
    // deliberately not in rising order, and 500 and 7 differ so that mixed-up fields are noticed.
    const Bytes params = appParams({{0x06, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x07, {1}}, {0x04, u16(500)}, {0x05, u16(7)}});
    // Three things in a row decide the outcome: a leading "SIM1/" sets the SIM flag, the file name
    // mch in either case selects the missed-call primitives, and a count of 0 selects the size
    // variant.
    struct Case {
        const char *name;
        Bytes more;
        PrimType type;
        uint16_t sim;
    } cases[] = {
        {"telecom/pb.vcf", params, PSE_PULL_PHONEBOOK_IND, 0},
        {"SIM1/telecom/pb.vcf", params, PSE_PULL_PHONEBOOK_IND, 1},
        {"telecom/ich.vcf", maxList(0), PSE_PHONEBOOK_SIZE_IND, 0},
        {"SIM1/telecom/och.vcf", maxList(0), PSE_PHONEBOOK_SIZE_IND, 1},
        {"telecom/mch.vcf", maxList(0), PSE_MCH_SIZE_IND, 0},
        {"telecom/MCH.vcf", params, PSE_PULL_MCH_IND, 0},
        {"SIM1/telecom/mch.vcf", params, PSE_PULL_MCH_IND, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own server, because the request is never answered and a second GET
        // would be taken as a continuation of it.
        Serving s;
        Msg m = s.one(get("x-bt/phonebook", c.name, c.more));
        ASSERT_NE(m.p, nullptr);
        ASSERT_EQ(m.type(), c.type);
        // The payload struct depends on the type, which was asserted just above, so each cast
        // matches the message it reads.
        switch (c.type) {
        case PSE_PULL_PHONEBOOK_IND: {
            const auto *i = m.as<PsePullPhonebookInd>();
            EXPECT_EQ(i->connectionId, CONNECTION_ID);
            EXPECT_EQ(i->filter, filter);
            EXPECT_EQ(i->simFlag, c.sim);
            EXPECT_EQ(i->format, 1);
            EXPECT_EQ(i->maxListCount, 500);
            EXPECT_EQ(i->listStartOffset, 7);
            break;
        }
        case PSE_PHONEBOOK_SIZE_IND:
            EXPECT_EQ(m.as<PsePhonebookSizeInd>()->simFlag, c.sim);
            break;
        case PSE_MCH_SIZE_IND: {
            const auto *i = m.as<PseMchSizeInd>();
            EXPECT_EQ(i->simFlag, c.sim);
            // The offset leads past the folders to the last path element, and the rest of the
            // packet is the upper bound for finding its NUL.
            EXPECT_EQ(ascii(i->packet + i->nameOffset, i->packetLength - i->nameOffset), "mch.vcf");
            break;
        }
        case PSE_PULL_MCH_IND: {
            const auto *i = m.as<PsePullMchInd>();
            EXPECT_EQ(i->simFlag, c.sim);
            EXPECT_EQ(i->filter, filter);
            EXPECT_EQ(i->maxListCount, 500);
            std::string name = c.name;
            // The name reaches the user spelt as the client wrote it: "telecom/MCH.vcf" has its
            // last slash at index 7, so the text from index 8, "MCH.vcf", is expected.
            EXPECT_EQ(ascii(i->packet + i->nameOffset, i->packetLength - i->nameOffset),
                      name.substr(name.rfind('/') + 1));
            break;
        }
        }
    }
}

TEST(PseGet, PhoneBookDefaultsWithoutParameters)
{
    Serving s;
    Msg m = s.one(get("x-bt/phonebook", "telecom/pb.vcf"));
    ASSERT_EQ(m.type(), PSE_PULL_PHONEBOOK_IND);
    // A missing count means no limit, not zero, and therefore the request is a pull rather than a
    // size query.
    EXPECT_EQ(m.as<PsePullPhonebookInd>()->maxListCount, 0xFFFF);
    EXPECT_EQ(m.as<PsePullPhonebookInd>()->listStartOffset, 0);
    EXPECT_EQ(m.as<PsePullPhonebookInd>()->filter, 0u);
}

TEST(PseGet, ListingWithItsParameters)
{
    const Bytes search = appParams({{0x01, {1}}, {0x02, {'A', 'n', 'n', 0}}, {0x03, {2}}, {0x04, u16(10)},
                                    {0x05, u16(3)}});
    Serving s;
    Msg m = s.one(get("x-bt/vcard-listing", "pb", search));
    ASSERT_EQ(m.type(), PSE_PULL_VCARD_LISTING_IND);
    const auto *l = m.as<PsePullListingInd>();
    // Six bytes are two UCS-2 characters and their terminator.
    EXPECT_EQ(ascii(l->packet + l->nameOffset, 6), "pb");
    EXPECT_EQ(l->order, 1);
    // The length includes the client's NUL, 4 for "Ann". The expected string is built with an
    // explicit length, since the literal alone would end at the NUL and have length 3.
    EXPECT_EQ(std::string((const char *)l->packet + l->searchValueOffset, l->searchValueLength),
              std::string("Ann\0", 4));
    EXPECT_EQ(l->searchAttribute, 2);
    EXPECT_EQ(l->maxListCount, 10);
    EXPECT_EQ(l->listStartOffset, 3);
}

TEST(PseGet, ListingAndEntryKinds)
{
    // A listing without a count is a size request, unlike a phone book, where a missing count
    // means a full pull. The name decides between the plain and the missed-call kind, again
    // without regard to case.
    struct Case {
        const char *type;
        const char *name;
        Bytes more;
        PrimType expected;
    } cases[] = {
        {"x-bt/vcard-listing", "pb", {}, PSE_VCARD_LISTING_SIZE_IND},
        {"x-bt/vcard-listing", "pb", maxList(0), PSE_VCARD_LISTING_SIZE_IND},
        {"x-bt/vcard-listing", "mch", maxList(5), PSE_PULL_MCH_LISTING_IND},
        {"x-bt/vcard-listing", "Mch", {}, PSE_MCH_LISTING_SIZE_IND},
        {"x-bt/vcard", "7.vcf", appParams({{0x07, {1}}}), PSE_PULL_VCARD_ENTRY_IND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Serving t;
        Msg r = t.one(get(c.type, c.name, c.more));
        ASSERT_NE(r.p, nullptr);
        EXPECT_EQ(r.type(), c.expected);
        if (c.expected == PSE_PULL_VCARD_ENTRY_IND) {
            const auto *e = r.as<PsePullVcardEntryInd>();
            // Five characters and the terminator take 12 bytes.
            EXPECT_EQ(ascii(e->packet + e->nameOffset, 12), "7.vcf");
            EXPECT_EQ(e->format, 1);
        }
    }
}

TEST(PseGet, MalformedRequestsGetBadRequestAndTheConnectionStays)
{
    // Three characters with no closing zero pair. The name has to end in one, because readers look
    // for it to find the end.
    Bytes noZero = header(0x01, {0x00, 'p', 0x00, 'b', 0x00, 'x'});
    // The unknown type is a valid one with a letter added, so comparing only a prefix would let it
    // through. A name of just 00 00 is a terminator with no characters before it. The last two
    // cases have opcodes that this server does not take as requests.
    struct Case {
        const char *what;
        Bytes request;
    } cases[] = {
        {"unknown type", get("x-bt/vcard-listingx", "pb")},
        {"no type", packet(0x83, nameHeader("telecom/pb.vcf"))},
        {"phone book without telecom/", get("x-bt/phonebook", "pb.vcf")},
        {"phone book without name", packet(0x83, typeHeader("x-bt/phonebook"))},
        {"vCard with a short name", packet(0x83, cat({typeHeader("x-bt/vcard"), header(0x01, {0, 0})}))},
        {"vCard name not ending in zero", packet(0x83, cat({typeHeader("x-bt/vcard"), noZero}))},
        {"listing name not ending in zero", packet(0x83, cat({typeHeader("x-bt/vcard-listing"), noZero}))},
        {"PUT", packet(0x82, nameHeader("a"))},
        {"a response", packet(0xA0, {})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Serving s;
        s.rig.client(c.request);
        EXPECT_EQ(s.rig.sent(), std::vector<Bytes>{kBadRequest});
        EXPECT_TRUE(s.rig.app().empty());
        // Neither a release nor an indication may follow the error, and the valid GET after it
        // proves that the bad packet left no request pending.
        for (const Msg &m : s.rig.pendingCm)
            EXPECT_NE(m.type(), CM_RELEASE_REQ);
        EXPECT_EQ(s.one(get("x-bt/vcard", "1.vcf")).type(), PSE_PULL_VCARD_ENTRY_IND);
    }
}

TEST(PseGet, EmptyPacketIsForbidden)
{
    Serving s;
    // A block of length 0 has no opcode to look at. It still gets an answer, and that is Forbidden
    // rather than Bad Request.
    s.rig.client({});
    EXPECT_EQ(s.rig.sent(), std::vector<Bytes>{Bytes({0xC3, 0x00, 0x03})});
}

TEST(PseGet, ContinuationGivesGetNext)
{
    Serving s;
    s.one(get("x-bt/phonebook", "telecom/pb.vcf"));
    // While a GET is pending, another one needs no Type or Name. The id 0x1234 differs from
    // CONNECTION_ID, which is 0x0209, so the test shows that the indication repeats the header's
    // value and not the stored one.
    Msg m = s.one(packet(0x83, connectionIdHeader(0x1234)));
    ASSERT_EQ(m.type(), PSE_GET_NEXT_IND);
    EXPECT_EQ(m.as<PseConnectionIdInd>()->connectionId, 0x1234u);
}

// "SIM1/" counts only inside the Name; a Name that is the first header has
// no bytes of its own before "telecom/".
TEST(PseGet, SimLookBackStaysInsideTheName)
{
    // "SIM1/" spelt in a header before the Name is not the Name's.
    const Bytes desc = header(0x05, {0x00, 'S', 0x00, 'I', 0x00, 'M', 0x00, '1', 0x00, '/'});
    // The two requests place the Name directly after the packet header and directly after the
    // Description. The Description has no terminator, so its "SIM1/" lies right before the Name
    // header.
    const Bytes name = nameHeader("telecom/pb.vcf");
    const Bytes type = typeHeader("x-bt/phonebook");
    for (const Bytes &request : {packet(0x83, cat({name, type})), packet(0x83, cat({desc, name, type}))}) {
        Serving s;
        Msg m = s.one(request);
        ASSERT_EQ(m.type(), PSE_PULL_PHONEBOOK_IND);
        EXPECT_EQ(m.as<PsePullPhonebookInd>()->simFlag, 0);
    }
}

// ---- answers ----------------------------------------------------------------------------

TEST(PseAnswer, ResponsesByAnswerType)
{
    const Bytes cid = connectionIdHeader(CONNECTION_ID);
    // The user's code gets the final bit on air: 0x44 becomes C4 and a size answer with 0x20
    // becomes A0. A pull accepted with 0x20 goes out as 90 (Continue), because the data is still
    // to come. Missed-call counts travel under tag 0x09, which is left out when the count is 0.
    // For the size 0x0123 the parameters are 08 02 01 23, so the header is 7 bytes long and the
    // packet 10.
    struct Case {
        const char *what;
        Bytes request;
        void *(*make)();
        Bytes expected;
    } cases[] = {
        {"pull goes on", get("x-bt/phonebook", "telecom/pb.vcf"),
         [] { return (void *)pseBuildCodeRes(PSE_PULL_PHONEBOOK_RES, CONNECTION_ID, 0x20); },
         cat({{0x90, 0x00, 0x08}, cid})},
        {"pull refused", get("x-bt/phonebook", "telecom/pb.vcf"),
         [] { return (void *)pseBuildCodeRes(PSE_PULL_PHONEBOOK_RES, CONNECTION_ID, 0x44); },
         cat({{0xC4, 0x00, 0x08}, cid})},
        {"size", get("x-bt/phonebook", "telecom/pb.vcf", maxList(0)),
         [] { return (void *)pseBuildSizeRes(PSE_PHONEBOOK_SIZE_RES, CONNECTION_ID, 0x0123, 0x20); },
         {0xA0, 0x00, 0x0A, 0x4C, 0x00, 0x07, 0x08, 0x02, 0x01, 0x23}},
        {"missed calls", get("x-bt/phonebook", "telecom/mch.vcf"),
         [] { return (void *)pseBuildMchRes(PSE_PULL_MCH_RES, CONNECTION_ID, 3, 0x10); },
         {0x90, 0x00, 0x09, 0x4C, 0x00, 0x06, 0x09, 0x01, 0x03}},
        {"no missed calls", get("x-bt/phonebook", "telecom/mch.vcf"),
         [] { return (void *)pseBuildMchRes(PSE_PULL_MCH_RES, CONNECTION_ID, 0, 0x20); }, {0x90, 0x00, 0x03}},
        {"missed size", get("x-bt/phonebook", "telecom/mch.vcf", maxList(0)),
         [] { return (void *)pseBuildMchSizeRes(PSE_MCH_SIZE_RES, CONNECTION_ID, 9, 2, 0x20); },
         {0xA0, 0x00, 0x0D, 0x4C, 0x00, 0x0A, 0x08, 0x02, 0x00, 0x09, 0x09, 0x01, 0x02}},
        {"missed size without new", get("x-bt/phonebook", "telecom/mch.vcf", maxList(0)),
         [] { return (void *)pseBuildMchSizeRes(PSE_MCH_SIZE_RES, CONNECTION_ID, 9, 0, 0x20); },
         {0xA0, 0x00, 0x0A, 0x4C, 0x00, 0x07, 0x08, 0x02, 0x00, 0x09}},
        {"entry", get("x-bt/vcard", "1.vcf"),
         [] { return (void *)pseBuildVcardEntryRes(CONNECTION_ID, 0x20); }, {0x90, 0x00, 0x03}},
        {"folder", packet(0x85, cat({{0x02, 0x00}, nameHeader("telecom")})),
         [] { return (void *)pseBuildCodeRes(PSE_SET_FOLDER_RES, CONNECTION_ID, 0x20); },
         cat({{0xA0, 0x00, 0x08}, cid})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Serving s;
        s.one(c.request);
        // The response is built only now, after its request, so each case posts a message of its
        // own.
        EXPECT_EQ(s.answer(c.make()), std::vector<Bytes>{c.expected});
    }
}

TEST(PseAnswer, DataPartsGoOutAsBodyAndEndOfBodyUnchanged)
{
    Serving s(127);
    s.one(get("x-bt/phonebook", "telecom/pb.vcf"));
    Bytes first(300), last(40);
    // The pattern wraps at 256 and changes from byte to byte, so a lost, repeated or reordered
    // piece breaks the comparison.
    for (size_t i = 0; i < first.size(); i++)
        first[i] = (uint8_t)(i * 7);
    for (size_t i = 0; i < last.size(); i++)
        last[i] = (uint8_t)(0xF0 ^ i);
    // The second part is given while the first still goes out in pieces.
    s.rig.user(pseBuildDataRes(CONNECTION_ID, 0, 0x20, first.data(), (uint16_t)first.size()));
    // The first packet has 306 bytes (3 for the packet header, 3 for the Body header, 300 of data)
    // and cannot fit one frame of 127. The server must therefore hold this second part until the
    // first is through.
    s.rig.user(pseBuildDataRes(CONNECTION_ID, 1, 0x20, last.data(), (uint16_t)last.size()));
    std::vector<Bytes> out = s.rig.sent();
    ASSERT_EQ(out.size(), 2u);
    // The second argument of pseBuildDataRes marks the last part: 0 gives Continue with Body
    // (0x48), 1 gives Success with End of Body (0x49), although both parts carry the code 0x20.
    EXPECT_EQ(out[0], packet(0x90, header(0x48, first)));
    EXPECT_EQ(out[1], packet(0xA0, header(0x49, last)));
    // The GET is over: the next one is a new request.
    EXPECT_EQ(s.one(get("x-bt/vcard", "1.vcf")).type(), PSE_PULL_VCARD_ENTRY_IND);
}

TEST(PseAnswer, AnswerWhileTheClientChallengesAsksForThePassword)
{
    Serving s;
    // An Authentication Challenge holding one triple: tag 0x00, length 16, and a nonce of sixteen
    // bytes with the value 1.
    Bytes ch = header(0x4D, cat({{0x00, 0x10}, Bytes(16, 1)}));
    s.one(packet(0x83, cat({typeHeader("x-bt/vcard"), nameHeader("1.vcf"), ch})));
    // The request itself gave only the entry indication. The challenge comes up when the user
    // answers: the response is held back, and the user is asked for the password needed to reply
    // to the client.
    s.rig.user(pseBuildVcardEntryRes(CONNECTION_ID, 0x20));
    EXPECT_TRUE(s.rig.sent().empty());
    EXPECT_EQ(s.rig.appOf(PSE_AUTH_CHALLENGE_IND).size(), 1u);
}

// ---- SETPATH -------------------------------------------------------------------------------

Bytes setpath(uint8_t flags, const Bytes &name)
{
    // Flag bit 0 means go up one level and bit 1 means do not create the folder, so 0x02 goes down
    // or to the root and 0x03 goes up. The second byte is the constants field, which is 0.
    return packet(0x85, cat({{flags, 0x00}, name}));
}

// Listing the current folder tells whether it is mch.
PrimType listingKind(Serving &s)
{
    // Without a Name the server has to use its current folder. The count of 5 keeps this a pull,
    // whose two kinds are what the caller compares.
    Msg m = s.one(packet(0x83, cat({typeHeader("x-bt/vcard-listing"), maxList(5)})));
    PrimType t = m.p ? m.type() : 0;
    // A last data part ends the GET. Left open, it would make the next listing a continuation.
    s.answer(pseBuildDataRes(CONNECTION_ID, 1, 0x20, (const uint8_t *)"x", 1));
    return t;
}

TEST(PseSetpath, WalksTheFolderTree)
{
    Serving s;
    // None of the folder indications is answered here, and the server moves on all the same: its
    // own idea of the current folder changes with the request.
    EXPECT_EQ(s.one(setpath(0x02, nameHeader("telecom"))).type(), PSE_SET_FOLDER_DOWN_IND);
    Msg down = s.one(setpath(0x02, nameHeader("PB")));
    ASSERT_EQ(down.type(), PSE_SET_FOLDER_DOWN_IND);
    const auto *d = down.as<PseNameInd>();
    EXPECT_EQ(ascii(d->packet + d->nameOffset, 6), "PB");
    // In pb, "mch" is no child: the folder stays pb, yet the user is told.
    EXPECT_EQ(s.one(setpath(0x02, nameHeader("mch"))).type(), PSE_SET_FOLDER_DOWN_IND);
    EXPECT_EQ(listingKind(s), PSE_PULL_VCARD_LISTING_IND);
    // From pb this leads to telecom, which is shown by the next step: "Mch" is a child there and
    // the listing turns into the missed-call kind.
    EXPECT_EQ(s.one(setpath(0x03, {})).type(), PSE_SET_FOLDER_UP_IND);
    EXPECT_EQ(s.one(setpath(0x02, nameHeader("Mch"))).type(), PSE_SET_FOLDER_DOWN_IND);
    EXPECT_EQ(listingKind(s), PSE_PULL_MCH_LISTING_IND);
    // A Name header with an empty value means the root, whereas the 0x03 requests carry no Name at
    // all.
    EXPECT_EQ(s.one(setpath(0x02, header(0x01, {}))).type(), PSE_SET_FOLDER_ROOT_IND);
    EXPECT_EQ(listingKind(s), PSE_PULL_VCARD_LISTING_IND);
    EXPECT_EQ(s.one(setpath(0x03, {})).type(), PSE_SET_FOLDER_UP_IND); // at the root: stays
    EXPECT_EQ(s.one(setpath(0x02, nameHeader("telecom"))).type(), PSE_SET_FOLDER_DOWN_IND);
    EXPECT_EQ(s.one(setpath(0x02, nameHeader("mch"))).type(), PSE_SET_FOLDER_DOWN_IND);
    EXPECT_EQ(listingKind(s), PSE_PULL_MCH_LISTING_IND);
}

TEST(PseSetpath, MalformedIsBadRequest)
{
    // The first has a one-character name without its terminator. The second ends after the flags
    // byte, so the constants byte is absent.
    for (const Bytes &p : {setpath(0x02, header(0x01, {0x00, 'a'})), packet(0x85, {0x02})}) {
        Serving s;
        s.rig.client(p);
        EXPECT_EQ(s.rig.sent(), std::vector<Bytes>{kBadRequest});
        EXPECT_TRUE(s.rig.app().empty());
    }
}

// ---- ABORT and DISCONNECT ---------------------------------------------------------------------

TEST(PseAbort, DropsThePendingAnswerAndEndsItsDescription)
{
    Serving s;
    s.one(get("x-bt/phonebook", "telecom/pb.vcf"));
    // The Description is the text "no" followed by 41 42 in place of a zero pair, which gives the
    // server something to cut off.
    Msg m = s.one(packet(0xFF, header(0x05, {0x00, 'n', 0x00, 'o', 0x41, 0x42})));
    ASSERT_EQ(m.type(), PSE_ABORT_IND);
    const auto *a = m.as<PseAbortInd>();
    ASSERT_NE(a->packet, nullptr);
    // Offset 6 is the 3-byte packet header plus the 3-byte header of the Description.
    EXPECT_EQ(a->descriptionOffset, 6);
    EXPECT_EQ(a->descriptionLength, 6);
    // The last byte is overwritten with 0 (42 becomes 00) and the length stays 6. The character
    // before it survives only in its first byte.
    EXPECT_EQ(Bytes(a->packet + 6, a->packet + 12), Bytes({0x00, 'n', 0x00, 'o', 0x41, 0x00}));
    EXPECT_EQ(s.rig.sent(), std::vector<Bytes>{Bytes({0xA0, 0x00, 0x03})});
    // The user may answer before it has seen the abort. With no GET open, such a late part is
    // dropped and nothing goes on air.
    EXPECT_TRUE(s.answer(pseBuildDataRes(CONNECTION_ID, 1, 0x20, (const uint8_t *)"late", 4)).empty());
    // A new GET starts afresh and is answered.
    EXPECT_EQ(s.one(get("x-bt/vcard", "1.vcf")).type(), PSE_PULL_VCARD_ENTRY_IND);
    EXPECT_EQ(s.answer(pseBuildVcardEntryRes(CONNECTION_ID, 0x20)), std::vector<Bytes>{Bytes({0x90, 0x00, 0x03})});
}

// Only a Description inside the packet with a value has a last byte to force.
TEST(PseAbort, DescriptionOutsideThePacketOrEmptyIsNone)
{
    const Bytes cases[] = {
        packet(0xFF, {}),
        packet(0xFF, header(0x05, {})),
        // Announced shorter than what came: the Description lies past the end.
        {0xFF, 0x00, 0x03, 0x05, 0x00, 0x05, 0x00, 'x'},
        // The Description's own length runs past the packet.
        {0xFF, 0x00, 0x07, 0x05, 0x00, 0x09, 0x00, 'x'},
    };
    for (const Bytes &p : cases) {
        Serving s;
        Msg m = s.one(p);
        ASSERT_EQ(m.type(), PSE_ABORT_IND);
        // In all four cases the ABORT itself is still reported and answered with Success; only the
        // Description is withheld, with the pointer null and both numbers 0.
        EXPECT_EQ(m.as<PseAbortInd>()->packet, nullptr);
        EXPECT_EQ(m.as<PseAbortInd>()->descriptionOffset, 0);
        EXPECT_EQ(m.as<PseAbortInd>()->descriptionLength, 0);
        EXPECT_EQ(s.rig.sent(), std::vector<Bytes>{Bytes({0xA0, 0x00, 0x03})});
    }
}

TEST(PseAbort, SuccessWaitsForTheTransport)
{
    Serving s(127);
    s.one(get("x-bt/phonebook", "telecom/pb.vcf"));
    // As a packet this is 306 bytes, so with frames of 127 it is still under way when the ABORT
    // arrives.
    Bytes body(300, 0x33);
    s.rig.user(pseBuildDataRes(CONNECTION_ID, 0, 0x20, body.data(), (uint16_t)body.size()));
    EXPECT_TRUE(s.rig.sent(false).empty()); // first piece out, unconfirmed
    // The user learns of the ABORT at once, although the reply to the client has to wait.
    s.one(packet(0xFF, {}));
    EXPECT_TRUE(s.rig.sent(false).empty()); // no success while the piece is unconfirmed
    // The earlier sent(false) has already taken the data request off the queue, so its
    // confirmation is posted by hand.
    auto *c = Rig::make<CmDataCfm>(CM_DATA_CFM);
    c->linkId = LINK;
    c->serverChannel = CHANNEL;
    s.rig.post(c);
    std::vector<Bytes> out = s.rig.sent();
    // The started packet is finished before the Success, because breaking it off would leave the
    // client counting the reply as body bytes. Its first piece was kept in the rig since the first
    // unconfirmed read.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], packet(0x90, header(0x48, body)));
    EXPECT_EQ(out[1], Bytes({0xA0, 0x00, 0x03}));
}

TEST(PseDisconnect, ReturnsToLinkedAndCanConnectAgain)
{
    Serving s;
    Msg m = s.one(packet(0x81, connectionIdHeader(CONNECTION_ID)));
    ASSERT_EQ(m.type(), PSE_DISCONNECT_IND);
    EXPECT_EQ(m.as<PseDisconnectInd>()->connectionId, CONNECTION_ID);
    EXPECT_TRUE(bdAddrSame(&m.as<PseDisconnectInd>()->addr, &CLIENT));
    EXPECT_EQ(s.rig.sent(), std::vector<Bytes>{Bytes({0xA0, 0x00, 0x03})});
    // Only the OBEX connection is gone; the link is still up. A GET is now Forbidden, while a new
    // CONNECT is passed to the user as on a fresh link.
    s.rig.client(get("x-bt/vcard", "1.vcf"));
    EXPECT_EQ(s.rig.sent(), std::vector<Bytes>{Bytes({0xC3, 0x00, 0x03})});
    EXPECT_EQ(s.one(connectPacket(0x400, header(0x46, TARGET))).type(), PSE_CONNECT_IND);
}

TEST(PseLink, LossWhileServingReportsAndListensAgain)
{
    Serving s;
    s.rig.linkLost();
    std::vector<Msg> v = s.rig.appOf(PSE_DISCONNECT_IND);
    ASSERT_EQ(v.size(), 1u);
    // A DISCONNECT from the client reports the real connection id. Here the id is
    // PSE_NO_CONNECTION, which lets the user tell a lost link from an orderly end.
    EXPECT_EQ(v[0].as<PseDisconnectInd>()->connectionId, PSE_NO_CONNECTION);
    bool listens = false;
    for (const Msg &m : s.rig.cm())
        listens = listens || m.type() == CM_CONNECT_ABLE_REQ;
    EXPECT_TRUE(listens);
}

TEST(PseLink, DeactivateReleasesRemovesTheRecordAndConfirms)
{
    Serving s;
    // Deactivation with a client connected runs in steps, each waiting for the one before: release
    // the link, see it go down, unregister the record, and only after that confirmation tell the
    // user.
    s.rig.user(pseBuildTypeOnly(PSE_DEACTIVATE_REQ));
    bool released = false;
    for (const Msg &m : s.rig.cm())
        released = released || m.type() == CM_RELEASE_REQ;
    EXPECT_TRUE(released);
    s.rig.linkLost();
    const CmSdsUnregisterReq *un = nullptr;
    for (const Msg &m : s.rig.cm())
        if (m.type() == CM_SDS_UNREGISTER_REQ)
            un = m.as<CmSdsUnregisterReq>();
    ASSERT_NE(un, nullptr);
    EXPECT_EQ(un->handle, RECORD);
    // The unregister confirmation uses the same struct as the register one; the primitive type
    // alone tells them apart.
    auto *cfm = Rig::make<CmSdsRegisterCfm>(CM_SDS_UNREGISTER_CFM);
    cfm->handle = RECORD;
    s.rig.post(cfm);
    EXPECT_EQ(s.rig.appOf(PSE_DEACTIVATE_CFM).size(), 1u);
}

} // namespace

namespace {

// Looks for a type anywhere in the list, so other messages and their order do not matter to the
// caller.
bool asked(const std::vector<Msg> &v, PrimType type)
{
    for (const Msg &m : v)
        if (m.type() == type)
            return true;
    return false;
}

TEST(PseLink, ActivationBeforeTheChannelIsHeldUntilIt)
{
    Rig rig;
    // The server channel becomes known only with CM_REGISTER_CFM. Until then the request is kept
    // and no service record is asked for; the confirmation then sets it going without a second
    // request from the user.
    rig.user(pseBuildActivateReq(pbapAppQueue, 3, 3));
    EXPECT_FALSE(asked(rig.cm(), CM_SDS_REGISTER_REQ));
    auto *reg = Rig::make<CmRegisterCfm>(CM_REGISTER_CFM);
    reg->serverChannel = CHANNEL;
    rig.post(reg);
    EXPECT_TRUE(asked(rig.cm(), CM_SDS_REGISTER_REQ));
}

TEST(PseLink, DeactivateWhileListeningCancelsThenRemovesTheRecord)
{
    Rig rig;
    rig.activate();
    // Throws away the messages of the activation, so that the checks below see only what
    // deactivation causes.
    rig.cm();
    rig.user(pseBuildTypeOnly(PSE_DEACTIVATE_REQ));
    EXPECT_TRUE(asked(rig.cm(), CM_CANCEL_CONNECT_ABLE_REQ));
    // With no client there is no link to release, so the listening is cancelled instead. The
    // record is removed once that cancel is confirmed.
    auto *c = Rig::make<CmResultCfm>(CM_CANCEL_CONNECT_ABLE_CFM);
    rig.post(c);
    EXPECT_TRUE(asked(rig.cm(), CM_SDS_UNREGISTER_REQ));
}

TEST(PseLink, ParkIsLeftAndPortParametersAnswered)
{
    Serving s;
    auto *mode = Rig::make<CmRfcModeChangeInd>(CM_RFC_MODE_CHANGE_IND);
    // A change to mode 3 is answered with a single request for mode 0 on the same link.
    mode->mode = 3;
    mode->linkId = LINK;
    mode->serverChannel = CHANNEL;
    s.rig.post(mode);
    std::vector<Msg> v = s.rig.cm();
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(v[0].type(), CM_RFC_MODE_CHANGE_REQ);
    EXPECT_EQ(v[0].as<CmRfcModeChangeReq>()->mode, 0);

    auto *pn = Rig::make<CmPortnegInd>(CM_PORTNEG_IND);
    pn->serverChannel = CHANNEL;
    pn->linkId = LINK;
    // The peer proposes a baud value of its own. The answer is compared with what
    // rfcPortParamsDefault gives, so the test holds whatever the default is.
    pn->portParams.baud = 3;
    pn->request = 1;
    s.rig.post(pn);
    v = s.rig.cm();
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(v[0].type(), CM_PORTNEG_RES);
    RfcPortParams dflt;
    rfcPortParamsDefault(&dflt);
    EXPECT_EQ(v[0].as<CmPortnegRes>()->portParams.baud, dflt.baud);
}

// A part whose packet length would not fit the 16-bit length field is not
// sent with a wrapped length.
TEST(PseAnswer, DataPartTooLongForOnePacketEndsTheGet)
{
    Serving s;
    s.one(get("x-bt/phonebook", "telecom/pb.vcf"));
    // With 3 bytes of Body header and 3 of packet header this makes 65536, one more than 16 bits
    // can hold, and the length would wrap to 0. The data length alone, 65530, still fits its own
    // field.
    Bytes big(65530, 0x41);
    std::vector<Bytes> out = s.answer(pseBuildDataRes(CONNECTION_ID, 0, 0x20, big.data(), (uint16_t)big.size()));
    // The client gets D0 (Internal Server Error) with the Connection ID and none of the data. The
    // GET is closed by it, so the next request counts as new and not as a continuation.
    EXPECT_EQ(out, std::vector<Bytes>{cat({{0xD0, 0x00, 0x08}, connectionIdHeader(CONNECTION_ID)})});
    EXPECT_EQ(s.one(get("x-bt/vcard", "1.vcf")).type(), PSE_PULL_VCARD_ENTRY_IND);
}

} // namespace
