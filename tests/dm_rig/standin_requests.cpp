// Request lines of the stand-in: the name of a request-library builder, then
// its arguments as name=value words (numbers decimal or 0x-hex, addresses
// NN:NN:UU:LL:LL:LL, byte strings as hex), e.g.
//   dmSendAclOpenReq addr=00:AA:01:01:00:42
//   dmSendSmPinRequestRes addr=00:AA:01:01:00:42 pin=30303030
// The builder posts the primitive to the device manager with the stand-in
// as its requester.
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <cstring>

#include "core/task_table.h"
#include "stack/dm/dm_lib.h"
#include "tests/dm_rig/standin_args.h"

namespace {

using Args = StandinArgs;
using BadArg = StandinBadArg;

using Builder = std::function<void(const Args &)>;

// The library has no builder for adding a device: the stand-in fills the
// primitive itself, as the connection manager will.
void post_add_device(PrimType type, const Args &a)
{
    // Everything is read from the line before memory is allocated, because a missing or bad value
    // throws. Reading it after sched_zalloc would leave the block behind when that happens.
    BdAddr x = a.addr();
    // The key is optional, and an empty vector stands for its absence. When given it is asked for
    // as 16 bytes, the length that the memcpy below copies.
    std::vector<uint8_t> key = a.has("key") ? a.bytes("key", 16) : std::vector<uint8_t>();
    uint8_t keyType = a.u8("type", 0);
    uint8_t trusted = a.u8("trusted", 1);
    auto *p = static_cast<DmSmAddDeviceReq *>(sched_zalloc(sizeof(DmSmAddDeviceReq)));
    // One struct serves both add-device requests; the type passed in decides which of the two the
    // device manager receives.
    p->type = type;
    p->user = cmQueue;
    p->addr = x;
    // The trust value goes out with its update flag set on each request, so a line without
    // trusted= sends trusted as 1 and does not leave it unstated.
    p->updateTrust = 1;
    p->trusted = trusted;
    // Tells the receiver whether the key bytes count. Without key= the flag is 0 and the key field
    // is left as allocated.
    p->updateKey = key.empty() ? 0 : 1;
    if (!key.empty())
        memcpy(p->key, key.data(), 16);
    p->keyType = keyType;
    // The block is handed to the device manager's queue here, so p must not be touched after this
    // call.
    sched_post_message(dmQueue, CLASS_DM, p);
}

// Links by address: most requests name one.
#define ADDR_ONLY(fn) {#fn, [](const Args &a) { BdAddr x = a.addr(); fn(&x); }}
// The check inside the lambda is needed because these builders have no row in kArgNames, and
// standinRequest then lets addr through by default. The empty list refuses that too. In both
// macros #fn makes the request word from the function's own name, so the two can't drift apart.
#define NO_ARGS(fn) {#fn, [](const Args &a) { a.check_known({}); fn(); }}

// Maps the first word of a line to the code that reads its arguments and calls the library. A
// builder added here that takes something other than a lone addr also needs its names in
// kArgNames; without a row there, its other arguments are refused as unknown. A value read with a
// second parameter is optional and falls back to it; the others must be on the line.
const std::map<std::string, Builder> kBuilders = {
    NO_ARGS(dmSendInquiryCancelReq),
    NO_ARGS(dmSendReadLocalNameReq),
    NO_ARGS(dmSendReadScanEnableReq),
    NO_ARGS(dmSendReadClassOfDeviceReq),
    NO_ARGS(dmSendReadNumSupportedIacReq),
    NO_ARGS(dmSendReadCurrentIacLapReq),
    NO_ARGS(dmSendReadLocalVersionReq),
    NO_ARGS(dmSendReadBdAddrReq),
    NO_ARGS(dmSendReadAfhAssessmentModeReq),
    NO_ARGS(dmSendReadLocalOobDataReq),
    ADDR_ONLY(dmSendRemoteNameReq),
    ADDR_ONLY(dmSendReadRemoteFeaturesReq),
    ADDR_ONLY(dmSendReadRemoteVersionReq),
    ADDR_ONLY(dmSendReadClockOffsetReq),
    ADDR_ONLY(dmSendExitSniffModeReq),
    ADDR_ONLY(dmSendExitParkModeReq),
    ADDR_ONLY(dmSendRoleDiscoveryReq),
    ADDR_ONLY(dmSendReadFailedContactCounterReq),
    ADDR_ONLY(dmSendGetLinkQualityReq),
    ADDR_ONLY(dmSendReadRssiReq),
    ADDR_ONLY(dmSendCreateConnectionCancelReq),
    ADDR_ONLY(dmSendRemoteNameCancelReq),
    ADDR_ONLY(dmSendReadAfhChannelMapReq),
    ADDR_ONLY(dmSendUserConfirmReplyReq),
    ADDR_ONLY(dmSendUserConfirmNegReplyReq),
    ADDR_ONLY(dmSendUserPasskeyNegReplyReq),
    ADDR_ONLY(dmSendClearParamCacheReq),
    ADDR_ONLY(dmSendAclOpenReq),
    ADDR_ONLY(dmSendAclCloseReq),
    ADDR_ONLY(dmSendSmRemoveDeviceReq),
    ADDR_ONLY(dmSendSmAuthenticateReq),
    ADDR_ONLY(dmSendSmBondingReq),
    ADDR_ONLY(dmSendSmReadDeviceReq),
    {"dmSendInquiryReq", [](const Args &a) {
         // With no arguments the line sends these three defaults. With length=4 alone, the lap
         // stays 0x9E8B33 and responses stays 0.
         dmSendInquiryReq(a.num("lap", 0x9E8B33), a.u8("length", 8), a.u8("responses", 0));
     }},
    {"dmSendSniffModeReq", [](const Args &a) {
         // The builders take the address by pointer, so it is put in a local that lives until the
         // call returns. The same pattern recurs in the entries below.
         BdAddr x = a.addr();
         // max and min have to be given, while attempt and timeout fall back to 4 and 1.
         dmSendSniffModeReq(&x, a.u16("max"), a.u16("min"), a.u16("attempt", 4), a.u16("timeout", 1));
     }},
    {"dmSendParkModeReq", [](const Args &a) {
         BdAddr x = a.addr();
         dmSendParkModeReq(&x, a.u16("max"), a.u16("min"));
     }},
    {"dmSendSwitchRoleReq", [](const Args &a) { BdAddr x = a.addr(); dmSendSwitchRoleReq(&x, a.u8("role")); }},
    {"dmSendWriteLinkPolicyReq", [](const Args &a) {
         BdAddr x = a.addr();
         dmSendWriteLinkPolicyReq(&x, a.u16("settings"));
     }},
    {"dmSendSetEventMaskReq", [](const Args &a) { dmSendSetEventMaskReq(a.num("low"), a.num("high")); }},
    {"dmSendDeleteStoredLinkKeyReq", [](const Args &a) {
         BdAddr x = a.addr();
         // Defaults to 0, so the wider form has to be asked for with all=1.
         dmSendDeleteStoredLinkKeyReq(&x, a.u8("all", 0));
     }},
    {"dmSendChangeLocalNameReq", [](const Args &a) { dmSendChangeLocalNameReq(a.text("name").c_str()); }},
    {"dmSendWritePageTimeoutReq", [](const Args &a) { dmSendWritePageTimeoutReq(a.u16("timeout")); }},
    {"dmSendWriteScanEnableReq", [](const Args &a) { dmSendWriteScanEnableReq(a.u8("scan")); }},
    {"dmSendWritePageScanActivityReq", [](const Args &a) {
         dmSendWritePageScanActivityReq(a.u16("interval"), a.u16("window"));
     }},
    {"dm_hci_write_inquiryscan_activity", [](const Args &a) {
         dm_hci_write_inquiryscan_activity(a.u16("interval"), a.u16("window"));
     }},
    {"dmSendWriteClassOfDeviceReq", [](const Args &a) { dmSendWriteClassOfDeviceReq(a.num("cod")); }},
    {"dmSendWriteVoiceSettingReq", [](const Args &a) { dmSendWriteVoiceSettingReq(a.u16("voice")); }},
    {"dmSendWriteLinkSupervisionTimeoutReq", [](const Args &a) {
         BdAddr x = a.addr();
         dmSendWriteLinkSupervisionTimeoutReq(&x, a.u16("timeout"));
     }},
    {"dmSendReadRemoteExtFeaturesReq", [](const Args &a) {
         BdAddr x = a.addr();
         dmSendReadRemoteExtFeaturesReq(&x, a.u8("page"));
     }},
    {"dmSendWriteInquiryModeReq", [](const Args &a) { dmSendWriteInquiryModeReq(a.u8("mode")); }},
    {"dmSendWriteInquiryScanTypeReq", [](const Args &a) { dmSendWriteInquiryScanTypeReq(a.u8("type")); }},
    {"dmSendWritePageScanTypeReq", [](const Args &a) { dmSendWritePageScanTypeReq(a.u8("type")); }},
    {"dmSendReadLocalExtFeaturesReq", [](const Args &a) { dmSendReadLocalExtFeaturesReq(a.u8("page")); }},
    {"dmSendWriteEirReq", [](const Args &a) {
         std::vector<uint8_t> d = a.bytes("data");
         // The length is taken from the data and is not an argument: data=0A0B0C sends 3. The
         // vector is a named local so that the pointer stays valid during the call.
         dmSendWriteEirReq(a.u8("fec", 0), (uint16_t)d.size(), d.data());
     }},
    {"dmSendUserPasskeyReplyReq", [](const Args &a) {
         BdAddr x = a.addr();
         dmSendUserPasskeyReplyReq(&x, a.num("passkey"));
     }},
    {"dmSendRegisterReq", [](const Args &a) { dmSendRegisterReq(a.u16("user", cmQueue)); }},
    {"dmSendSetBtVersionReq", [](const Args &a) { dmSendSetBtVersionReq(a.u8("level")); }},
    {"dmSendConfigFlagsReq", [](const Args &a) { dmSendConfigFlagsReq(a.num("flags")); }},
    {"dmSendAclDetachReq", [](const Args &a) {
         BdAddr x = a.addr();
         // reason may be left out; the same default is used by dmSendSyncDisconnectReq.
         dmSendAclDetachReq(&x, a.u8("reason", 0x13));
     }},
    {"dmSendWriteCachedClockOffsetReq", [](const Args &a) {
         BdAddr x = a.addr();
         dmSendWriteCachedClockOffsetReq(&x, a.u16("offset"));
     }},
    {"dmSendSmSetDefaultSecurityReq", [](const Args &a) { dmSendSmSetDefaultSecurityReq(a.u16("security")); }},
    {"dmSendSmSetSecurityModeReq", [](const Args &a) {
         dmSendSmSetSecurityModeReq(a.u8("mode"), a.u8("encryption", 0));
     }},
    {"dmSendSmSspConfigReq", [](const Args &a) { dmSendSmSspConfigReq(a.u16("level"), a.u16("flags", 0)); }},
    {"dmSendSmLinkKeyRequestRes", [](const Args &a) {
         BdAddr x = a.addr();
         // Whether key= is on the line decides the last parameter, 1 with a key and 0 without.
         if (a.has("key")) {
             std::vector<uint8_t> k = a.bytes("key", 16);
             dmSendSmLinkKeyRequestRes(&x, k.data(), 1);
         } else {
             // The builder is still given 16 readable bytes when there is no key; the 0 passed
             // after them is what says that none is supplied.
             uint8_t none[16] = {};
             dmSendSmLinkKeyRequestRes(&x, none, 0);
         }
     }},
    {"dmSendSmSspLinkKeyRequestRes", [](const Args &a) {
         BdAddr x = a.addr();
         // This builder has no parameter to say whether a key is present, so a line without key=
         // passes a 16-byte filler, again so that there is something to read.
         std::vector<uint8_t> k = a.has("key") ? a.bytes("key", 16) : std::vector<uint8_t>(16, 0);
         dmSendSmSspLinkKeyRequestRes(&x, a.u8("type", 0), k.data());
     }},
    {"dmSendSmPinRequestRes", [](const Args &a) {
         // pin= (hex) absent or empty: the negative answer.
         BdAddr x = a.addr();
         // The text is tested before it is decoded, so that pin= with nothing after it takes the
         // same path as no pin at all. pin=30303030 decodes to four bytes.
         std::vector<uint8_t> pin = a.has("pin") && !a.text("pin").empty() ? a.bytes("pin") : std::vector<uint8_t>();
         // The length parameter has 8 bits. Without the limit, a pin of 256 bytes would be cast to
         // 0 and turn into the negative answer; with it, 255 is sent.
         dmSendSmPinRequestRes(&x, (uint8_t)(pin.size() > 255 ? 255 : pin.size()), pin.data());
     }},
    {"dmSendSmAuthoriseRes", [](const Args &a) {
         BdAddr x = a.addr();
         // protocol and channel must be given so that the answer names the access it is for; left
         // to themselves, incoming and authorised are both 1.
         dmSendSmAuthoriseRes(&x, a.num("protocol"), a.num("channel"), a.u8("incoming", 1), a.u8("authorised", 1));
     }},
    {"dmSendSmEncryptReq", [](const Args &a) { BdAddr x = a.addr(); dmSendSmEncryptReq(&x, a.u8("on", 1)); }},
    {"dmSendSmIoCapabilityRequestRes", [](const Args &a) {
         BdAddr x = a.addr();
         // The 0 and the two null pointers are fixed, as the request line has no words for them;
         // kArgNames accepts just addr, io and auth.
         dmSendSmIoCapabilityRequestRes(&x, a.u8("io"), 0, a.u8("auth", 0), nullptr, nullptr);
     }},
    {"dmSendSmIoCapabilityRequestNegRes", [](const Args &a) {
         BdAddr x = a.addr();
         // A line with just the address sends the reason 0x18.
         dmSendSmIoCapabilityRequestNegRes(&x, a.u8("reason", 0x18));
     }},
    {"dmSendSmBondingCancelReq", [](const Args &a) {
         BdAddr x = a.addr();
         // close defaults to 1, so close=0 has to be written out to send the other choice.
         dmSendSmBondingCancelReq(&x, a.u8("close", 1));
     }},
    {"DmSmAddDeviceReq", [](const Args &a) { post_add_device(DM_SM_ADD_DEVICE_REQ, a); }},
    {"DmSmSspAddDeviceReq", [](const Args &a) { post_add_device(DM_SM_SSP_ADD_DEVICE_REQ, a); }},
    {"dmSendSyncRegisterReq", [](const Args &a) {
         dmSendSyncRegisterReq(a.u16("user", cmQueue), a.num("context", 0));
     }},
    {"dmSendSyncConnectReq", [](const Args &a) {
         BdAddr x = a.addr();
         // A line with the address alone is enough for a complete request. The link parameters
         // have the same defaults as in dmSendSyncConnectRes, so change both together if a plain
         // request and a plain answer are to keep matching.
         dmSendSyncConnectReq(a.u16("user", cmQueue), a.num("context", 0), &x, a.num("tx", 8000), a.num("rx", 8000),
                              a.u16("latency", 10), a.u16("voice", 0x0060), a.u8("effort", 0xFF),
                              a.u16("types", 0x038F));
     }},
    {"dmSendSyncConnectRes", [](const Args &a) {
         BdAddr x = a.addr();
         // reason is passed whatever accept says, so accept=0 alone sends 0x0D and an accepting
         // answer carries the value as well.
         dmSendSyncConnectRes(&x, a.u8("accept", 1), a.num("tx", 8000), a.num("rx", 8000), a.u16("latency", 10),
                              a.u16("voice", 0x0060), a.u8("effort", 0xFF), a.u16("types", 0x038F),
                              a.u8("reason", 0x0D));
     }},
    {"dmSendSyncDisconnectReq", [](const Args &a) {
         // The link is named by its handle here, not by address; the handle can be read from the
         // recorded DmSyncConnectCfm or DmSyncConnectCompleteInd.
         dmSendSyncDisconnectReq(a.u16("handle"), a.u8("reason", 0x13));
     }},
    {"dmSendSyncRenegotiateReq", [](const Args &a) {
         // Leaving out the optional words sends the values a plain connect request uses, not those
         // the link was set up with.
         dmSendSyncRenegotiateReq(a.u16("handle"), a.u16("latency", 10), a.u8("effort", 0xFF),
                                  a.u16("types", 0x038F));
     }},
};

#undef ADDR_ONLY
#undef NO_ARGS

// The arguments each builder takes besides the macros' (checked before it runs).
const std::map<std::string, std::vector<std::string>> kArgNames = {
    {"dmSendInquiryReq", {"lap", "length", "responses"}},
    {"dmSendSniffModeReq", {"addr", "max", "min", "attempt", "timeout"}},
    {"dmSendParkModeReq", {"addr", "max", "min"}},
    {"dmSendSwitchRoleReq", {"addr", "role"}},
    {"dmSendWriteLinkPolicyReq", {"addr", "settings"}},
    {"dmSendSetEventMaskReq", {"low", "high"}},
    {"dmSendDeleteStoredLinkKeyReq", {"addr", "all"}},
    {"dmSendChangeLocalNameReq", {"name"}},
    {"dmSendWritePageTimeoutReq", {"timeout"}},
    {"dmSendWriteScanEnableReq", {"scan"}},
    {"dmSendWritePageScanActivityReq", {"interval", "window"}},
    {"dm_hci_write_inquiryscan_activity", {"interval", "window"}},
    {"dmSendWriteClassOfDeviceReq", {"cod"}},
    {"dmSendWriteVoiceSettingReq", {"voice"}},
    {"dmSendWriteLinkSupervisionTimeoutReq", {"addr", "timeout"}},
    {"dmSendReadRemoteExtFeaturesReq", {"addr", "page"}},
    {"dmSendWriteInquiryModeReq", {"mode"}},
    {"dmSendWriteInquiryScanTypeReq", {"type"}},
    {"dmSendWritePageScanTypeReq", {"type"}},
    {"dmSendReadLocalExtFeaturesReq", {"page"}},
    {"dmSendWriteEirReq", {"data", "fec"}},
    {"dmSendUserPasskeyReplyReq", {"addr", "passkey"}},
    {"dmSendRegisterReq", {"user"}},
    {"dmSendSetBtVersionReq", {"level"}},
    {"dmSendConfigFlagsReq", {"flags"}},
    {"dmSendAclDetachReq", {"addr", "reason"}},
    {"dmSendWriteCachedClockOffsetReq", {"addr", "offset"}},
    {"dmSendSmSetDefaultSecurityReq", {"security"}},
    {"dmSendSmSetSecurityModeReq", {"mode", "encryption"}},
    {"dmSendSmSspConfigReq", {"level", "flags"}},
    {"dmSendSmLinkKeyRequestRes", {"addr", "key"}},
    {"dmSendSmSspLinkKeyRequestRes", {"addr", "key", "type"}},
    {"dmSendSmPinRequestRes", {"addr", "pin"}},
    {"dmSendSmAuthoriseRes", {"addr", "protocol", "channel", "incoming", "authorised"}},
    {"dmSendSmEncryptReq", {"addr", "on"}},
    {"dmSendSmIoCapabilityRequestRes", {"addr", "io", "auth"}},
    {"dmSendSmIoCapabilityRequestNegRes", {"addr", "reason"}},
    {"dmSendSmBondingCancelReq", {"addr", "close"}},
    {"DmSmAddDeviceReq", {"addr", "key", "type", "trusted"}},
    {"DmSmSspAddDeviceReq", {"addr", "key", "type", "trusted"}},
    {"dmSendSyncRegisterReq", {"user", "context"}},
    {"dmSendSyncConnectReq", {"addr", "user", "context", "tx", "rx", "latency", "voice", "effort", "types"}},
    {"dmSendSyncConnectRes", {"addr", "accept", "tx", "rx", "latency", "voice", "effort", "types", "reason"}},
    {"dmSendSyncDisconnectReq", {"handle", "reason"}},
    {"dmSendSyncRenegotiateReq", {"handle", "latency", "effort", "types"}},
};


} // namespace

// Runs one request line. An empty result means the builder was called, not that the device manager
// accepted the request; its answer comes later as a primitive. Otherwise the result is the reason
// for the refusal.
std::string standinRequest(const std::string &line)
{
    // The name is taken from the stream first, and Args then reads the rest of the same stream. A
    // blank line leaves the name empty and ends as an unknown request.
    std::istringstream in(line);
    std::string name;
    in >> name;
    // The device manager's builders are looked up first, so a layer row with the same name would
    // not be reached.
    auto it = kBuilders.find(name);
    if (it == kBuilders.end()) {
        // The layers are tried in the order standinLayerRequests lists them. The first table that
        // has the name handles the line, and both outcomes return, so later tables are not tried.
        for (const StandinRequestTable *t : standinLayerRequests()) {
            auto row = t->find(name);
            if (row == t->end())
                continue;
            try {
                // Built inside the try so that a badly formed word is reported like a bad value.
                Args args(in);
                // A layer's row carries its own argument names, so kArgNames is not used for it.
                // The check comes before run for the same reason as below: a misspelt name must
                // stop the line before something is posted.
                args.check_known(row->second.args);
                row->second.run(args);
            } catch (const BadArg &e) {
                return e.why;
            }
            return "";
        }
        // Reached when neither kBuilders nor a layer's table has the name.
        return "unknown request " + name;
    }
    try {
        Args args(in);
        // Names are checked before the builder runs and values before it is called, so a
        // refused line posts nothing.
        auto known = kArgNames.find(name);
        // A builder without a row may take addr and nothing else, which is what the address-only
        // entries need; those without arguments refuse even that in their own check. A misspelt
        // optional name, such as reson=0x16, is refused here and does not quietly fall back to the
        // default.
        args.check_known(known != kArgNames.end() ? known->second : std::vector<std::string>{"addr"});
        it->second(args);
    } catch (const BadArg &e) {
        // BadArg alone is turned into text; another exception, such as a failed allocation, passes
        // on to the caller.
        return e.why;
    }
    return "";
}
