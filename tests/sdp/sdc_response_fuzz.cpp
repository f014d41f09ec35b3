// Input: one byte of set-up, then response PDUs, each a 16-bit
// little-endian length and that many bytes, read by the SDP client through
// both SDP tasks on an open channel. Set-up bits 0-1: the request (search,
// attribute, search-attribute, search-attribute on an open search); bit 2:
// both MTUs 672 instead of 48; bit 3: transaction ids as given (else each
// PDU carries the one the client waits for). Every write is confirmed; the
// run ends when the client releases the channel. The confirms must close
// each request once.
#include <cstdint>
#include <cstdlib>

#include "fuzz_root.h"
#include "platform/android_log.h"
#include "sdp_rig.h"
#include "stack/sdp/sdc_client.h"
#include "stack/sdp/sdp_prim.h"

using namespace sdptest;

namespace {

const uint16_t kCid = 0x0040;
const Bytes kPattern = {0x35, 0x03, 0x19, 0x11, 0x1F};
const Bytes kList = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};

// Counts the requests the confirms close; aborts on one that lies.
int closed(const std::vector<Rec> &up)
{
    int n = 0;
    for (const Rec &r : up) {
        switch (r.type()) {
        case SDC_SERVICE_SEARCH_CFM: {
            auto *c = r.as<SdcServiceSearchCfm>();
            if ((c->length != 0) != (c->handles != nullptr) || c->count != c->length / 4)
                abort();
            n++;
            break;
        }
        case SDC_SERVICE_ATTRIBUTE_CFM: {
            auto *c = r.as<SdcServiceAttributeCfm>();
            if ((c->length != 0) != (c->attrData != nullptr))
                abort();
            n++;
            break;
        }
        case SDC_SERVICE_SEARCH_ATTRIBUTE_CFM: {
            auto *c = r.as<SdcServiceSearchAttributeCfm>();
            if ((c->length != 0) != (c->attrData != nullptr) || c->length > c->total)
                abort();
            if (c->more == 0)
                n++;
            break;
        }
        default:
            break;
        }
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    SdpRig rig;
    if (!rig.start())
        abort();
    uint8_t setup = data[0];
    uint8_t kind = setup & 3;
    bool open = kind == 3;
    if (open)
        rig.open_search(phone());
    else if (kind == 0)
        rig.search(phone(), kPattern, 0x0400);
    else if (kind == 1)
        rig.attribute(phone(), 0x00010000, kList, 0xFFFF);
    else
        rig.search_attribute(phone(), kPattern, kList, 0xFFFF);
    rig.connect_cfm(phone(), kCid, 0);
    rig.config_ind(kCid, 1, (setup & 4) ? Bytes{0x01, 0x02, 0xA0, 0x02} : Bytes{0x01, 0x02, 0x30, 0x00});
    rig.config_cfm(kCid, 0, (setup & 4) ? 672 : 0);
    if (open)
        rig.search_attribute(phone(), kPattern, kList, 0xFFFF);
    int requests = 1;
    int ends = 0;
    bool released = false;
    size_t at = 1;
    while (at + 2 <= size && !released) {
        size_t n = data[at] | (size_t)data[at + 1] << 8;
        at += 2;
        if (n > size - at)
            n = size - at;
        Bytes pdu(data + at, data + at + n);
        at += n;
        if (!(setup & 8) && pdu.size() >= 3) {
            pdu[1] = (uint8_t)(sdcClient.transactionId >> 8);
            pdu[2] = (uint8_t)sdcClient.transactionId;
        }
        rig.data_in(kCid, pdu, (int)(n % 3) + 1);
        std::vector<Rec> down = rig.down();
        if (!SdpRig::of_type(down, L2CA_DISCONNECT_REQ).empty()) {
            rig.disconnect_cfm(kCid);
            released = true;
        } else if (!SdpRig::writes(down).empty()) {
            rig.write_cfm(kCid);
        }
        ends += closed(rig.up());
        // On an open search the next request follows the one that ended.
        if (open && ends == requests && !released) {
            rig.search_attribute(phone(), kPattern, kList, 0xFFFF);
            requests++;
        }
    }
    if (!released) {
        rig.disconnect_ind(kCid);
        released = true;
    }
    ends += closed(rig.up());
    if (ends != requests)
        abort();
    rig.stop();
    return 0;
}
