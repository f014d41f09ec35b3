// replaced by the real module at merge
//
// Stand-ins for the device search and the phone-book download until their
// modules land: the task's branches only log and free, and the operations
// answer as without those modules.
#include <cstring>

#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "apps/pbap_dispatch.h"
#include "apps/pbap_inst.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "drivers/scheduler/sched.h"
#include "profiles/pac_prim.h"
#include "profiles/sd_prim.h"

uint8_t g_nDownloadPlace = 0;

void pbap_pac_handler(PbapInst *, void *payload)
{
    DLOGD("%s PAC_PRIM 0x%x not handled yet\n", __func__, *static_cast<const PrimType *>(payload));
    pacFreeUpstreamContents(payload);
    pfree(payload);
}

void pbap_sd_handler(PbapInst *, void *payload)
{
    DLOGD("%s SD_PRIM 0x%x not handled yet\n", __func__, *static_cast<const PrimType *>(payload));
    sdFreePrim(payload);
}

// ---- the neighbours' operations, as the core saw them before ----------------

// Hands-free is never connected without the applications, so every download
// ends at once with its done indication.
void pbap_start(int place)
{
    g_nDownloadPlace = (uint8_t)place;
    if (!hfp_IsConnected()) {
        if (place == PB_PLACE_PHONE || place == PB_PLACE_SIM)
            send_phone_book_done();
        else
            send_calllog_done();
        g_nDownloadPlace = 0;
    }
}

void pbap_download_stop()
{
}

int searchStart()
{
    DLOGE("%s error: g_PbapInst == NULL\n", __func__);
    return -1;
}

int searchStop()
{
    DLOGE("%s error: g_PbapInst == NULL\n", __func__);
    return -1;
}

void get_search_addr(BdAddr *out, int slot)
{
    if (out)
        deviceAddrZero(out);
}

void get_search_name(uint32_t lap, uint32_t uapNap, char name[SEARCH_NAME_SIZE])
{
}
