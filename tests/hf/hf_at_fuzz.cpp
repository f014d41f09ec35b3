// Input: byte 0 picks the piece size and whether the bytes come during the
// service-level set-up or once connected; the rest is the phone's RFCOMM
// data, cut into blocks of that size, through the manager's framing,
// scanner and decoders. The whole input is also given to every decoder as
// one unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profiles/hf_at.h"
#include "tests/hf/hf_rig.h"

namespace {

void decode_all(const char *u)
{
    static const char *kList = "\"service\",(0,1)),(\"call\",(0,1))";
    uint16_t n;
    hfAtToken(u, &n);
    void *m[] = {hfDecodeClcc(u), hfDecodeCnum(u), hfDecodeCmeError(u), hfDecodeCops(u),
                 hfDecodeBtrh(u), hfDecodeCiev(u, kList), hfDecodeChld(u)};
    for (void *p : m) {
        hfFreePrimMembers(p);
        pfree(p);
    }
    hfDecodeCindValues(u, kList, [](void *, HfCievInd *c) { pfree(c); }, nullptr);
    pfree(hfIndicatorTextCopy(u));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    decode_all(text.c_str());

    size_t piece = 1 + (data[0] & 0x3F);
    bool duringSetUp = data[0] & 0x40;
    hfrig::Rig rig;
    rig.activate();
    if (duringSetUp) {
        rig.connectIn(hfrig::HF_CHANNEL);
        rig.readRecord({});
    } else {
        rig.serviceLevel();
    }
    for (size_t at = 0; at < text.size(); at += piece)
        rig.phone(text.substr(at, piece));
    rig.sent();
    rig.app();
    return 0;
}
