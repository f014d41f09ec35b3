// The hands-free manager's call, audio, volume, indicator and call-list
// indications. Until their handling is built each is logged and dropped.
#include <cstdio>
#include <cstring>

#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "core/dovra_log.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"

namespace {

void not_handled(const char *who, void *prim)
{
    DLOGD("%s type 0x%04x dropped", who, *static_cast<const PrimType *>(prim));
}

} // namespace

void handle_hfp_DeactivateCfm(void *prim) { not_handled(__func__, prim); }
void handle_hfp_AudioInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_AudioExtInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_SpeakerVolumeInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_MicVolumeInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_RingInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_CievInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_ChldSupportInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_ClccInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_CnumInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_BtrhInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_CmeErrorInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_CopsInd(void *prim) { not_handled(__func__, prim); }
void handle_hfp_IncomingAudioInd(void *prim) { not_handled(__func__, prim); }
void HfSetC2CAudioCodecIndHandler(void *prim) { not_handled(__func__, prim); }
void HfGetC2CAdpcmLocalSupportedIndHandler(void *prim) { not_handled(__func__, prim); }
void handle_hfp_InbandRingInd(void *prim) { not_handled(__func__, prim); }

// The packet is {16-bit handle, 8-bit length, data}; its data is
// overwritten in place, bounded by the configured SCO packet length.
int inComingScoSound(uint8_t *pkt)
{
    if (!pkt)
        return 0;
    unsigned len = pkt[2];
    if (sco_packet_len > 0 && len > (unsigned)sco_packet_len)
        len = (unsigned)sco_packet_len;
    pkt[2] = (uint8_t)len;
    memset(pkt + 3, 0xFF, len);
    hciSendSco(pkt);
    return 1;
}
