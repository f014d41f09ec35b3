// Request lines of the phone-book server's user towards the server, and the
// record rows of the server's indications, e.g.
//   pseBuildActivateReq queue=pbapApp option=3 repositories=3
//   pseBuildConnectRes queue=pbapApp id=0x0209 max=0x2000 response=0x20
//   pseBuildAuthChallengeReq queue=pbapApp password=31323334
//   pseBuildDataRes queue=pbapApp id=0x0209 final=1 response=0x20 data=424547494E
//   pseBuildTypeOnly queue=pbapApp type=1
// Each is posted to the phone-book server; `queue` names the user.
#include <string>

#include "core/task_table.h"
#include "profiles/pse_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Args = StandinArgs;

void to_pse(void *req)
{
    sched_post_message(pbapServerQueue, PSE_PRIM, req);
}

// A line without an id yields PSE_NO_CONNECTION. Base 0 accepts hex with its prefix as well as
// decimal, so 0x0209 and 521 name the same connection.
uint32_t id(const Args &a)
{
    return a.has("id") ? (uint32_t)std::stoul(a.text("id"), nullptr, 0) : PSE_NO_CONNECTION;
}

// Null stands for an argument the line does not have, which keeps it distinct from an empty text.
const char *optional(const Args &a, const char *name)
{
    return a.has(name) ? a.text(name).c_str() : nullptr;
}

// Rows map a request's name to its argument names and to the function that builds and posts it.
// Only the activate and incoming-security requests hand the queue on; the answers name their
// connection by id instead, and the authentication and type-only messages carry neither. The
// response code falls back to PSE_RESPONSE_SUCCESS except in pseBuildCodeRes, which gives no
// default.
const CmtestRequestRows kPseRequests({
    {"pseBuildActivateReq",
     {{"option", "repositories"},
      [](const Args &a, QueueId q) { to_pse(pseBuildActivateReq(q, a.u8("option", 3), a.u8("repositories", 3))); }}},
    {"pseBuildTypeOnly", {{"type"}, [](const Args &a, QueueId) { to_pse(pseBuildTypeOnly(a.u16("type"))); }}},
    {"pseBuildConnectRes",
     {{"id", "max", "response"},
      [](const Args &a, QueueId) {
          // With only an id on the line, this accepts the connection with a maximum of 0x2000 and
          // the success code.
          to_pse(pseBuildConnectRes(id(a), a.u16("max", 0x2000), a.u8("response", PSE_RESPONSE_SUCCESS)));
      }}},
    {"pseBuildAuthChallengeReq",
     {{"password", "length"},
      [](const Args &a, QueueId) {
          // The bytes are kept in a local so that the pointer stays valid while the builder runs.
          // Without a length argument the number of bytes is used: 31323334 gives 4.
          std::vector<uint8_t> pw = a.bytes("password");
          // A claimed length beyond what the server keeps, as a careless caller might give.
          to_pse(pseBuildAuthChallengeReq(pw.data(), a.u8("length", (uint8_t)pw.size())));
      }}},
    {"pseBuildAuthResponseRes",
     {{"password", "length", "user"},
      [](const Args &a, QueueId) {
          std::vector<uint8_t> pw = a.bytes("password");
          // The length is 16 bits wide here, against 8 in the challenge request. The user name is
          // optional and becomes null when left out.
          to_pse(pseBuildAuthResponseRes(pw.data(), a.u16("length", (uint16_t)pw.size()), optional(a, "user")));
      }}},
    {"pseBuildCodeRes",
     {{"type", "id", "response"},
      [](const Args &a, QueueId) { to_pse(pseBuildCodeRes(a.u16("type"), id(a), a.u8("response"))); }}},
    {"pseBuildSizeRes",
     {{"type", "id", "size", "response"},
      [](const Args &a, QueueId) {
          // One builder serves several size answers, so the type from the line decides which
          // message is posted. Type and size have no default, since neither has a neutral value.
          to_pse(pseBuildSizeRes(a.u16("type"), id(a), a.u16("size"), a.u8("response", PSE_RESPONSE_SUCCESS)));
      }}},
    {"pseBuildMchRes",
     {{"type", "id", "missed", "response"},
      [](const Args &a, QueueId) {
          // As with the size answer, the type picks the message. The missed count falls back to 0.
          to_pse(pseBuildMchRes(a.u16("type"), id(a), a.u8("missed", 0), a.u8("response", PSE_RESPONSE_SUCCESS)));
      }}},
    {"pseBuildMchSizeRes",
     {{"type", "id", "size", "missed", "response"},
      [](const Args &a, QueueId) {
          // Combines the two answers above: the size has no default, the missed count falls back
          // to 0 and the response to success.
          to_pse(pseBuildMchSizeRes(a.u16("type"), id(a), a.u16("size"), a.u8("missed", 0),
                                    a.u8("response", PSE_RESPONSE_SUCCESS)));
      }}},
    {"pseBuildVcardEntryRes",
     {{"id", "response"},
      [](const Args &a, QueueId) { to_pse(pseBuildVcardEntryRes(id(a), a.u8("response", PSE_RESPONSE_SUCCESS))); }}},
    {"pseBuildDataRes",
     {{"id", "final", "response", "data"},
      [](const Args &a, QueueId) {
          // A line without data sends an empty body of length 0, which allows an answer that
          // carries only a response code. With data=424547494E the body is five bytes. The final
          // flag defaults to 0, so the line that ends a transfer has to say final=1.
          std::vector<uint8_t> d = a.has("data") ? a.bytes("data") : std::vector<uint8_t>{};
          to_pse(pseBuildDataRes(id(a), a.u8("final", 0), a.u8("response", PSE_RESPONSE_SUCCESS), d.data(),
                                 (uint16_t)d.size()));
      }}},
    {"pseBuildSetIncomingSecurityReq",
     {{"level"}, [](const Args &a, QueueId q) { to_pse(pseBuildSetIncomingSecurityReq(q, a.u16("level"))); }}},
});

// These four short names serve the table below and are undefined after it.
#define F STANDIN_F
#define D STANDIN_D
// Expands to two entries, the length and then the bytes it measures. It fits only structures that
// have members named packetLength and packet.
#define PKT(S) F(S, packetLength, U16), STANDIN_B(S, packet, packetLength)
// For the indications that record nothing but the connection: folder up, folder root, call-history
// listing size and get-next.
#define ID(t, n) D(t, n, PseConnectionIdInd, F(PseConnectionIdInd, connectionId, U32))

// One row per message type, giving the structure to read and the members to record in order.
// Offsets such as nameOffset and searchValueOffset are recorded as plain numbers; the text itself
// shows up in the packet bytes at the end of the row. Two message types may share a structure and
// still differ in their rows: both listing pulls use PsePullListingInd, but the
// PSE_PULL_MCH_LISTING_IND row leaves out nameOffset. The flag simFlag is read as 32 bits in
// PsePhonebookSizeInd and as 16 bits in the other rows that have it.
const StandinPrimDesc kPsePrims[] = {
    D(PSE_DEACTIVATE_CFM, "PSE_DEACTIVATE_CFM", PseTypeOnly),
    D(PSE_CONNECT_IND, "PSE_CONNECT_IND", PseConnectInd, F(PseConnectInd, connectionId, U32),
      F(PseConnectInd, maxPacket, U32), F(PseConnectInd, addr, ADDR)),
    D(PSE_AUTH_SUCCESS_IND, "PSE_AUTH_SUCCESS_IND", PseTypeOnly),
    D(PSE_AUTH_CHALLENGE_IND, "PSE_AUTH_CHALLENGE_IND", PseAuthChallengeInd, F(PseAuthChallengeInd, addr, ADDR),
      F(PseAuthChallengeInd, one, U8)),
    D(PSE_PULL_MCH_IND, "PSE_PULL_MCH_IND", PsePullMchInd, F(PsePullMchInd, connectionId, U32),
      F(PsePullMchInd, nameOffset, U16), F(PsePullMchInd, simFlag, U16), F(PsePullMchInd, format, U8),
      F(PsePullMchInd, maxListCount, U16), F(PsePullMchInd, listStartOffset, U16), PKT(PsePullMchInd)),
    D(PSE_MCH_SIZE_IND, "PSE_MCH_SIZE_IND", PseMchSizeInd, F(PseMchSizeInd, connectionId, U32),
      F(PseMchSizeInd, nameOffset, U16), F(PseMchSizeInd, simFlag, U16), PKT(PseMchSizeInd)),
    D(PSE_PULL_PHONEBOOK_IND, "PSE_PULL_PHONEBOOK_IND", PsePullPhonebookInd,
      F(PsePullPhonebookInd, connectionId, U32), F(PsePullPhonebookInd, simFlag, U16),
      F(PsePullPhonebookInd, format, U8), F(PsePullPhonebookInd, maxListCount, U16),
      F(PsePullPhonebookInd, listStartOffset, U16)),
    D(PSE_PHONEBOOK_SIZE_IND, "PSE_PHONEBOOK_SIZE_IND", PsePhonebookSizeInd,
      F(PsePhonebookSizeInd, connectionId, U32), F(PsePhonebookSizeInd, simFlag, U32)),
    D(PSE_SET_FOLDER_DOWN_IND, "PSE_SET_FOLDER_DOWN_IND", PseNameInd, F(PseNameInd, connectionId, U32),
      F(PseNameInd, nameOffset, U16), PKT(PseNameInd)),
    ID(PSE_SET_FOLDER_UP_IND, "PSE_SET_FOLDER_UP_IND"),
    ID(PSE_SET_FOLDER_ROOT_IND, "PSE_SET_FOLDER_ROOT_IND"),
    D(PSE_PULL_VCARD_LISTING_IND, "PSE_PULL_VCARD_LISTING_IND", PsePullListingInd,
      F(PsePullListingInd, connectionId, U32), F(PsePullListingInd, nameOffset, U16),
      F(PsePullListingInd, order, U8), F(PsePullListingInd, searchValueOffset, U16),
      F(PsePullListingInd, searchValueLength, U16), F(PsePullListingInd, searchAttribute, U8),
      F(PsePullListingInd, maxListCount, U16), F(PsePullListingInd, listStartOffset, U16), PKT(PsePullListingInd)),
    D(PSE_VCARD_LISTING_SIZE_IND, "PSE_VCARD_LISTING_SIZE_IND", PseNameInd, F(PseNameInd, connectionId, U32),
      F(PseNameInd, nameOffset, U16), PKT(PseNameInd)),
    D(PSE_PULL_MCH_LISTING_IND, "PSE_PULL_MCH_LISTING_IND", PsePullListingInd,
      F(PsePullListingInd, connectionId, U32), F(PsePullListingInd, order, U8),
      F(PsePullListingInd, searchValueOffset, U16), F(PsePullListingInd, searchValueLength, U16),
      F(PsePullListingInd, searchAttribute, U8), F(PsePullListingInd, maxListCount, U16),
      F(PsePullListingInd, listStartOffset, U16), PKT(PsePullListingInd)),
    ID(PSE_MCH_LISTING_SIZE_IND, "PSE_MCH_LISTING_SIZE_IND"),
    D(PSE_PULL_VCARD_ENTRY_IND, "PSE_PULL_VCARD_ENTRY_IND", PsePullVcardEntryInd,
      F(PsePullVcardEntryInd, connectionId, U32), F(PsePullVcardEntryInd, nameOffset, U16),
      F(PsePullVcardEntryInd, format, U8), PKT(PsePullVcardEntryInd)),
    ID(PSE_GET_NEXT_IND, "PSE_GET_NEXT_IND"),
    D(PSE_ABORT_IND, "PSE_ABORT_IND", PseAbortInd, F(PseAbortInd, connectionId, U32),
      F(PseAbortInd, descriptionOffset, U16), F(PseAbortInd, descriptionLength, U16), PKT(PseAbortInd)),
    D(PSE_DISCONNECT_IND, "PSE_DISCONNECT_IND", PseDisconnectInd, F(PseDisconnectInd, connectionId, U32),
      F(PseDisconnectInd, addr, ADDR)),
    D(PSE_SET_INCOMING_SECURITY_CFM, "PSE_SET_INCOMING_SECURITY_CFM", PseSecurityCfm, F(PseSecurityCfm, result, U8)),
};

#undef ID
#undef PKT
#undef D
#undef F

// The row count is derived from the array, so a row added above is picked up without a second
// edit.
const StandinPrimTable kPseTable = {PSE_PRIM, kPsePrims, sizeof kPsePrims / sizeof kPsePrims[0]};

} // namespace

// The table has internal linkage, so other files reach it through this function. It has static
// storage, and the reference stays valid for the whole run.
const StandinPrimTable &cmtestPsePrimTable()
{
    return kPseTable;
}
