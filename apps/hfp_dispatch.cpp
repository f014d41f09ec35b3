// handleHfPrim: each HF_PRIM type to its handler. A message that names a
// connection index beyond the two records is dropped here, so no handler
// indexes past them.
#include <cstddef>

#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "core/dovra_log.h"

namespace {

constexpr int NO_ROLE = -1;

struct HfpDispatchRow {
    PrimType type;
    int roleOffset; // offset of the connection-index byte, NO_ROLE when none
    void (*handler)(void *prim);
};

const HfpDispatchRow kRows[] = {
    {HF_DEACTIVATE_CFM, NO_ROLE, handle_hfp_DeactivateCfm},
    {HF_DISCONNECT_IND, offsetof(HfDisconnectInd, role), handle_hfp_DisconnectInd},
    // A failed connect may name neither role; its handler checks a success.
    {HF_SERVICE_CONNECT_IND, NO_ROLE, handle_hfp_ServiceConnectInd},
    {HF_AUDIO_IND, offsetof(HfAudioInd, role), handle_hfp_AudioInd},
    {HF_SPEAKER_VOLUME_IND, offsetof(HfVolumeInd, role), handle_hfp_SpeakerVolumeInd},
    {HF_MIC_VOLUME_IND, offsetof(HfVolumeInd, role), handle_hfp_MicVolumeInd},
    {HF_RING_IND, offsetof(HfRoleInd, role), handle_hfp_RingInd},
    {HF_AT_CMD_IND, offsetof(HfAtCmdInd, role), handleHfAtCmdInd},
    {HF_STATUS_IND, offsetof(HfStatusInd, role), handle_hfp_StatusInd},
    {HF_CIEV_IND, NO_ROLE, handle_hfp_CievInd},
    {HF_CHLD_SUPPORT_IND, NO_ROLE, handle_hfp_ChldSupportInd},
    {HF_CLCC_IND, NO_ROLE, handle_hfp_ClccInd},
    {HF_CNUM_IND, NO_ROLE, handle_hfp_CnumInd},
    {HF_BTRH_IND, NO_ROLE, handle_hfp_BtrhInd},
    {HF_CME_ERROR_IND, NO_ROLE, handle_hfp_CmeErrorInd},
    {HF_COPS_IND, NO_ROLE, handle_hfp_CopsInd},
    {HF_AUDIO_EXT_IND, offsetof(HfAudioExtInd, connIndex), handle_hfp_AudioExtInd},
    {HF_INCOMING_AUDIO_IND, offsetof(HfRoleInd, role), handle_hfp_IncomingAudioInd},
    {HF_SET_C2C_AUDIO_CODEC_IND, NO_ROLE, HfSetC2CAudioCodecIndHandler},
    {HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND, NO_ROLE, HfGetC2CAdpcmLocalSupportedIndHandler},
    {HF_INBAND_RING_IND, offsetof(HfInbandRingInd, role), handle_hfp_InbandRingInd},
};

} // namespace

void handleHfPrim(void *prim)
{
    if (!prim)
        return;
    PrimType type = *static_cast<const PrimType *>(prim);
    for (const HfpDispatchRow &row : kRows) {
        if (row.type != type)
            continue;
        if (row.roleOffset != NO_ROLE) {
            uint8_t index = static_cast<const uint8_t *>(prim)[row.roleOffset];
            if (index > HFP_ROLE_HS) {
                DLOGE("%s error: type 0x%04x connection index %u dropped", __func__, type, index);
                return;
            }
        }
        row.handler(prim);
        return;
    }
    DLOGE("%s error: type 0x%04x not handled", __func__, type);
}
