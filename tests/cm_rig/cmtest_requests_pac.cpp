// Request lines of the device-management application towards the
// phone-book client, and the record rows of the client's answers, e.g.
//   pacBuildConnectReq queue=pbapApp addr=00:AA:01:00:00:42 max=0x1F00 authenticate=1 password=1234
//   pacBuildAuthResponseRes queue=pbapApp password=31323334 user=car
//   pacBuildPullPhonebookReq queue=pbapApp name=pb.vcf repository=0 filter=0x85 format=1 maxListCount=0xFFFF
//   pacBuildTypeOnly queue=pbapApp type=3
// Each is posted to the phone-book client; `queue` names the requester.
#include <cstring>

#include "core/task_table.h"
#include "profiles/pac_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Args = StandinArgs;

void to_pac(void *req)
{
    sched_post_message(pbapClientQueue, PAC_PRIM, req);
}

const char *optional(const Args &a, const char *name)
{
    return a.has(name) ? a.text(name).c_str() : nullptr;
}

uint64_t filter(const Args &a)
{
    if (!a.has("filter"))
        return 0;
    return std::stoull(a.text("filter"), nullptr, 0);
}

const CmtestRequestRows kPacRequests({
    {"pacBuildConnectReq",
     {{"addr", "max", "authenticate", "password"},
      [](const Args &a, QueueId q) {
          to_pac(pacBuildConnectReq(q, a.u16("max", 0x1F00), a.addr(), a.u8("authenticate", 0),
                                    optional(a, "password")));
      }}},
    {"pacBuildAuthResponseRes",
     {{"password", "length", "user"},
      [](const Args &a, QueueId) {
          std::vector<uint8_t> pw = a.bytes("password");
          PacAuthResponseRes *r = pacBuildAuthResponseRes(pw.data(), (uint16_t)pw.size(), optional(a, "user"));
          // A claimed length beyond the 16 bytes the message holds, as a careless caller might give.
          if (a.has("length"))
              r->passwordLength = a.u16("length");
          to_pac(r);
      }}},
    {"pacBuildPullPhonebookReq",
     {{"name", "repository", "filter", "format", "maxListCount", "listStartOffset"},
      [](const Args &a, QueueId) {
          to_pac(pacBuildPullPhonebookReq(optional(a, "name"), a.u16("repository", 0), filter(a), a.u8("format", 0),
                                          a.u16("maxListCount", 0xFFFF), a.u16("listStartOffset", 0)));
      }}},
    {"pacBuildPullVcardListingReq",
     {{"folder", "order", "search", "attribute", "maxListCount", "listStartOffset"},
      [](const Args &a, QueueId) {
          to_pac(pacBuildPullVcardListingReq(optional(a, "folder"), a.u8("order", 0), optional(a, "search"),
                                             a.u8("attribute", 0), a.u16("maxListCount", 0xFFFF),
                                             a.u16("listStartOffset", 0)));
      }}},
    {"pacBuildPullVcardEntryReq",
     {{"name", "filter", "format"},
      [](const Args &a, QueueId) {
          to_pac(pacBuildPullVcardEntryReq(optional(a, "name"), filter(a), a.u8("format", 0)));
      }}},
    {"pacBuildSetPhonebookDownReq",
     {{"folder"}, [](const Args &a, QueueId) { to_pac(pacBuildSetPhonebookDownReq(optional(a, "folder"))); }}},
    {"pacBuildDisconnectReq",
     {{"obex"}, [](const Args &a, QueueId) { to_pac(pacBuildDisconnectReq(a.u8("obex", 1))); }}},
    {"pacBuildSetOutgoingSecurityReq",
     {{"level"}, [](const Args &a, QueueId q) { to_pac(pacBuildSetOutgoingSecurityReq(q, a.u16("level"))); }}},
    {"pacBuildTypeOnly",
     {{"type"}, [](const Args &a, QueueId) { to_pac(pacBuildTypeOnly(a.u16("type"))); }}},
});

#define F STANDIN_F
#define D STANDIN_D
#define PULL_CFM(t, n) D(t, n, PacPullCfm, F(PacPullCfm, result, U8), F(PacPullCfm, phonebookSize, U16), \
                         F(PacPullCfm, newMissedCalls, U8))
#define PULL_IND(t, n) D(t, n, PacPullInd, F(PacPullInd, bodyLength, U16), F(PacPullInd, bodyOffset, U16), \
                         F(PacPullInd, packetLength, U16), STANDIN_B(PacPullInd, packet, packetLength))
#define RESULT(t, n) D(t, n, PacResultCfm, F(PacResultCfm, result, U8))

const StandinPrimDesc kPacPrims[] = {
    D(PAC_CONNECT_CFM, "PAC_CONNECT_CFM", PacConnectCfm, F(PacConnectCfm, result, U16),
      F(PacConnectCfm, maxPacket, U16)),
    D(PAC_AUTH_CHALLENGE_IND, "PAC_AUTH_CHALLENGE_IND", PacAuthChallengeInd, F(PacAuthChallengeInd, addr, ADDR),
      F(PacAuthChallengeInd, one, U8)),
    PULL_CFM(PAC_PULL_PHONEBOOK_CFM, "PAC_PULL_PHONEBOOK_CFM"),
    PULL_IND(PAC_PULL_PHONEBOOK_IND, "PAC_PULL_PHONEBOOK_IND"),
    RESULT(PAC_SET_PHONEBOOK_DOWN_CFM, "PAC_SET_PHONEBOOK_DOWN_CFM"),
    RESULT(PAC_SET_PHONEBOOK_UP_CFM, "PAC_SET_PHONEBOOK_UP_CFM"),
    RESULT(PAC_SET_PHONEBOOK_ROOT_CFM, "PAC_SET_PHONEBOOK_ROOT_CFM"),
    PULL_CFM(PAC_PULL_VCARD_LISTING_CFM, "PAC_PULL_VCARD_LISTING_CFM"),
    PULL_IND(PAC_PULL_VCARD_LISTING_IND, "PAC_PULL_VCARD_LISTING_IND"),
    RESULT(PAC_PULL_VCARD_ENTRY_CFM, "PAC_PULL_VCARD_ENTRY_CFM"),
    PULL_IND(PAC_PULL_VCARD_ENTRY_IND, "PAC_PULL_VCARD_ENTRY_IND"),
    D(PAC_ABORT_CFM, "PAC_ABORT_CFM", PacTypeOnly),
    D(PAC_DISCONNECT_IND, "PAC_DISCONNECT_IND", PacTypeOnly),
    RESULT(PAC_SET_OUTGOING_SECURITY_CFM, "PAC_SET_OUTGOING_SECURITY_CFM"),
};

#undef PULL_CFM
#undef PULL_IND
#undef RESULT
#undef D
#undef F

const StandinPrimTable kPacTable = {PAC_PRIM, kPacPrims, sizeof kPacPrims / sizeof kPacPrims[0]};

} // namespace

const StandinPrimTable &cmtestPacPrimTable()
{
    return kPacTable;
}
