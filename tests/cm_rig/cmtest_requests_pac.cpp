// Request lines of the device-management application towards the
// phone-book client, and the record rows of the client's answers, e.g.
//   pacBuildConnectReq queue=pbapApp addr=00:AA:01:00:00:42 max=0x1F00 authenticate=1 password=1234
//   pacBuildAuthResponseRes queue=pbapApp password=31323334 user=car
//   pacBuildPullPhonebookReq queue=pbapApp name=pb.vcf repository=0 filter=0x85 format=1 maxListCount=0xFFFF
//   pacBuildTypeOnly queue=pbapApp type=3
//   pacStream queue=pbapApp on=1
// Each is posted to the phone-book client; `queue` names the requester.
// With streaming on (benchmarks), the phone-book parts are not recorded: each
// body is checked against the counting pattern (32-bit little-endian words
// numbered from 0) and the next part asked for at once; the confirmation is
// preceded by "pac pulled bytes=N parts=K good|bad at X".
#include <cstring>
#include <string>

#include "core/task_table.h"
#include "profiles/pac_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/cm_rig/cmtest_standin.h"
#include "tests/dm_rig/standin.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Args = StandinArgs;

// Running tally of one streamed pull, kept between the separate messages that carry its parts. The
// member defaults describe a fresh tally, so assigning a new Stream is how the counters are reset,
// both by the pacStream line and after each phone-book confirmation.
struct Stream {
    bool on = false;
    uint32_t bytes = 0;
    uint32_t parts = 0;
    // Offset of the first wrong byte, counted over the whole pull and not within one part.
    // UINT32_MAX means no mismatch so far; each write tests for that value first, so later
    // mismatches do not overwrite the first.
    uint32_t badAt = UINT32_MAX;
};
Stream s_stream;

// Computes the expected byte without keeping a buffer: offset >> 2 is the word's number and offset
// & 3 picks the byte in it, low byte first. Offset 1024 falls in word 256 (0x00000100), byte 0,
// and gives 0x00; offset 1025 is byte 1 of the same word and gives 0x01.
uint8_t pattern_at(uint32_t offset)
{
    return (uint8_t)((offset >> 2) >> (8 * (offset & 3)));
}

void to_pac(void *req)
{
    sched_post_message(pbapClientQueue, PAC_PRIM, req);
}

// An argument left out of the line becomes a null pointer and not an empty string, so the builder
// can tell "not given" from "given but empty".
const char *optional(const Args &a, const char *name)
{
    return a.has(name) ? a.text(name).c_str() : nullptr;
}

// Parsed here as a 64-bit value, and 0 when the line has no filter. Base 0 lets the prefix choose
// the notation: 0x85 is 133, 85 is decimal, and a leading 0 means octal. Text that is no number
// makes stoull throw.
uint64_t filter(const Args &a)
{
    if (!a.has("filter"))
        return 0;
    return std::stoull(a.text("filter"), nullptr, 0);
}

// Each row pairs a request's name with its argument names and the function that builds and posts
// it. The queue is passed on only where the builder takes a requester, which is the connect and
// the outgoing-security request. pacStream posts nothing; it just replaces the tally.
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
          // The password comes as hex bytes here, so 31323334 is the four bytes "1234", whereas
          // the connect request takes it as plain text.
          std::vector<uint8_t> pw = a.bytes("password");
          PacAuthResponseRes *r = pacBuildAuthResponseRes(pw.data(), (uint16_t)pw.size(), optional(a, "user"));
          // A claimed length beyond the 16 bytes the message holds, as a careless caller might give.
          if (a.has("length"))
              r->passwordLength = a.u16("length");
          // Posted last, because a length given on the line is written into the message after it
          // is built and has to be in place before the client reads it.
          to_pac(r);
      }}},
    {"pacBuildPullPhonebookReq",
     {{"name", "repository", "filter", "format", "maxListCount", "listStartOffset"},
      [](const Args &a, QueueId) {
          // Without list arguments the request asks for the largest count a 16-bit field can hold,
          // 0xFFFF, starting at entry 0.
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
    {"pacStream", {{"on"}, [](const Args &a, QueueId) { s_stream = Stream{a.u8("on") != 0}; }}},
});

// Short names for the table below only; they are undefined again after it.
#define F STANDIN_F
#define D STANDIN_D
// Shared by the phone-book and the listing confirmation. The vCard entry confirmation has only a
// result and uses RESULT.
#define PULL_CFM(t, n) D(t, n, PacPullCfm, F(PacPullCfm, result, U8), F(PacPullCfm, phonebookSize, U16), \
                         F(PacPullCfm, newMissedCalls, U8))
// The whole packet is recorded, with packetLength giving its size; bodyOffset and bodyLength tell
// where the body lies inside it.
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

// Returns true only for a phone-book part that was checked and answered here. Everything else
// gives false, including the confirmation, whose summary is written first.
bool cmtestPacStreamed(const void *payload)
{
    if (!s_stream.on)
        return false;
    // The type at the start of the payload decides which structure the payload may be read as.
    PrimType type = *static_cast<const PrimType *>(payload);
    if (type == PAC_PULL_PHONEBOOK_CFM) {
        std::string verdict = s_stream.badAt == UINT32_MAX ? "good" : "bad at " + std::to_string(s_stream.badAt);
        standinRecordText("pac pulled bytes=" + std::to_string(s_stream.bytes) +
                          " parts=" + std::to_string(s_stream.parts) + " " + verdict);
        // Clears the counters but leaves streaming on, so the next pull is checked from offset 0
        // again.
        s_stream = Stream{true};
        return false;
    }
    if (type != PAC_PULL_PHONEBOOK_IND)
        return false;
    const PacPullInd *ind = static_cast<const PacPullInd *>(payload);
    // Added in 32 bits so the sum cannot wrap: offset 0xFFFF with length 1 gives 0x10000, not 0. A
    // body that does not fit its packet is marked bad at the current offset, and none of its bytes
    // are read or counted.
    if ((uint32_t)ind->bodyOffset + ind->bodyLength > ind->packetLength) {
        if (s_stream.badAt == UINT32_MAX)
            s_stream.badAt = s_stream.bytes;
    } else {
        const uint8_t *body = ind->packet + ind->bodyOffset;
        // The byte count runs on across parts, so the pattern does not restart with each one.
        // After a first part of 1000 bytes, the next body's first byte is compared with word 250,
        // byte 0, which is 0xFA.
        for (uint16_t i = 0; i < ind->bodyLength; i++, s_stream.bytes++)
            if (s_stream.badAt == UINT32_MAX && body[i] != pattern_at(s_stream.bytes))
                s_stream.badAt = s_stream.bytes;
    }
    // A bad part is counted and answered as well, so the pull goes on to its confirmation, where
    // the verdict is written.
    s_stream.parts++;
    to_pac(pacBuildTypeOnly(PAC_PULL_PHONEBOOK_RES));
    return true;
}

const StandinPrimTable &cmtestPacPrimTable()
{
    return kPacTable;
}
