// Request lines of the service search and the service records, e.g.
//   cmBuildSdcRfcSearchReq queue=hfpApp addr=.. uuids=1101,111f tag=5
//   cmBuildSdcAttrReq queue=hfpApp handle=0x00010001 attr=0x0100 max=40
//   cmBuildSdsRegisterReq queue=sppApp record=<attribute list, hex>
#include <algorithm>
#include <sstream>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"

namespace {

using Args = StandinArgs;

// "1101,111f": 32-bit UUIDs in hex.
std::vector<uint32_t> uuids(const Args &a)
{
    // Splitting at commas yields no field after a trailing comma, so "1101," gives one UUID, while
    // "1101,,111f" fails on its empty middle word.
    std::vector<uint32_t> out;
    std::stringstream in(a.text("uuids"));
    std::string word;
    while (std::getline(in, word, ',')) {
        size_t used = 0;
        unsigned long v = 0;
        try {
            // stoul stops quietly at the first character that is no hex digit and puts the count
            // it consumed in used: "11zz" gives 2, which differs from the word's size 4 and is
            // refused below.
            v = std::stoul(word, &used, 16);
        } catch (...) {
            // No digits at all, or a number too large for unsigned long, throws; a zero count
            // sends both cases into the same bad-UUID error.
            used = 0;
        }
        if (used == 0 || used != word.size() || v > 0xFFFFFFFFul)
            throw StandinBadArg{"bad UUID " + word};
        out.push_back((uint32_t)v);
    }
    // The builders take the count as uint8_t, where 256 entries would wrap to 0.
    if (out.empty() || out.size() > 255)
        throw StandinBadArg{"uuids needs 1 to 255 UUIDs"};
    return out;
}

uint8_t *heapBytes(const std::vector<uint8_t> &b)
{
    // An empty vector still gets a one-byte block. The bytes are copied because the caller's
    // vector ends with its request lambda.
    uint8_t *p = static_cast<uint8_t *>(sched_alloc(b.size() ? b.size() : 1));
    std::copy(b.begin(), b.end(), p);
    return p;
}

const CmtestRequestRows kSdpRequests({
    {"cmBuildSdcSearchReq",
     {{"addr", "uuids"},
      [](const Args &a, QueueId q) {
          std::vector<uint32_t> u = uuids(a);
          cmtestToCm(cmBuildSdcSearchReq(q, a.addr(), u.data(), (uint8_t)u.size()));
      }}},
    {"cmBuildSdcRfcSearchReq",
     {{"addr", "uuids", "tag"},
      [](const Args &a, QueueId q) {
          std::vector<uint32_t> u = uuids(a);
          cmtestToCm(cmBuildSdcRfcSearchReq(q, a.addr(), u.data(), (uint8_t)u.size(), a.u8("tag", 0)));
      }}},
    {"cmBuildSdcAttrReq",
     {{"handle", "attr", "max"},
      [](const Args &a, QueueId) { cmtestToCm(cmBuildSdcAttrReq(a.num("handle"), a.u16("attr"), a.u16("max", 112))); }}},
    {"cmBuildSdcCloseReq", {{}, [](const Args &, QueueId q) { cmtestToCm(cmBuildSdcCloseReq(q)); }}},
    {"cmBuildSdcReleaseReq",
     {{"addr", "tag"},
      [](const Args &a, QueueId q) { cmtestToCm(cmBuildSdcReleaseReq(q, a.addr(), a.u8("tag", 0))); }}},
    {"cmBuildSdcCancelRfcSearchReq",
     {{"addr"}, [](const Args &a, QueueId q) { cmtestToCm(cmBuildSdcCancelRfcSearchReq(q, a.addr())); }}},
    {"cmBuildSdsRegisterReq",
     {{"record"},
      [](const Args &a, QueueId q) {
          std::vector<uint8_t> r = a.bytes("record");
          // The length is passed on as uint16_t, so 65536 bytes would be announced as 0. Checking
          // first also means no block is allocated for a refused record.
          if (r.empty() || r.size() > 0xFFFF)
              throw StandinBadArg{"record needs 1 to 65535 bytes"};
          cmtestToCm(cmBuildSdsRegisterReq(q, heapBytes(r), (uint16_t)r.size()));
      }}},
    {"cmBuildSdsUnregisterReq",
     {{"handle"}, [](const Args &a, QueueId q) { cmtestToCm(cmBuildSdsUnregisterReq(q, a.num("handle"))); }}},
});

} // namespace
