// Freeing device-manager primitives together with the blocks they own.
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_lib.h"

namespace {

// Taking the array by reference lets N come from the field's own declaration, so a caller covers
// its full array without passing a size. Each slot is tested, even after a null one, and no count
// field is consulted.
template <typename T, size_t N> void free_blocks(T *(&blocks)[N])
{
    for (T *&b : blocks) {
        if (b)
            pfree(b);
        b = nullptr;
    }
}

void free_ptr(uint8_t *&p)
{
    if (p)
        pfree(p);
    p = nullptr;
}

} // namespace

// The type in the primitive's first bytes selects the layout. Owned blocks go before the primitive
// because their pointers lie inside it, and a type not listed here is freed as one flat block.
void dmFreeDownPrim(void *prim)
{
    if (!prim)
        return;
    switch (*static_cast<PrimType *>(prim)) {
    case 0x0C11:
        free_blocks(static_cast<DmWriteStoredLinkKeyReq *>(prim)->keys);
        break;
    case 0x0C13:
        free_blocks(static_cast<DmChangeLocalNameReq *>(prim)->name);
        break;
    // An EIR write can carry its opcode 0x0C52 or its alias 0x7018. Going up, 0x0C52 is
    // DM_READ_PAGE_SCAN_ACTIVITY_CFM, so a primitive must be freed by the function of its own
    // direction.
    case 0x0C52:
    case DM_WRITE_EIR_REQ:
        free_blocks(static_cast<DmWriteEirReq *>(prim)->data);
        break;
    case 0x0C3A:
        free_blocks(static_cast<DmWriteCurrentIacLapReq *>(prim)->blocks);
        break;
    case DM_HOST_NUM_COMPLETED_PACKETS_REQ:
        free_blocks(static_cast<DmHostNumCompletedPacketsReq *>(prim)->blocks);
        break;
    case DM_SM_SSP_LINK_KEY_REQUEST_RES:
        free_ptr(static_cast<DmSmSspLinkKeyRequestRes *>(prim)->key);
        break;
    case DM_SM_IO_CAPABILITY_REQUEST_RES: {
        DmSmIoCapabilityRequestRes *p = static_cast<DmSmIoCapabilityRequestRes *>(prim);
        free_ptr(p->hashC);
        free_ptr(p->randR);
        break;
    }
    case DM_LINK_POWER_TABLE_REQ: {
        DmLinkPowerTableReq *p = static_cast<DmLinkPowerTableReq *>(prim);
        // The table is one allocation of DmLinkPowerEntry, not a uint8_t pointer, so free_ptr
        // cannot bind to it and its steps are repeated here.
        if (p->entries)
            pfree(p->entries);
        p->entries = nullptr;
        break;
    }
    default:
        break;
    }
    pfree(prim);
}

void dmFreeUpPrim(void *prim)
{
    if (!prim)
        return;
    switch (*static_cast<PrimType *>(prim)) {
    case DM_INQUIRY_RESULT_IND:
    case DM_INQUIRY_RESULT_RSSI_IND:
        free_blocks(static_cast<DmInquiryResultInd *>(prim)->blocks);
        break;
    // The blocks sit inside the embedded return record, hence the path through ret.
    case DM_READ_CURRENT_IAC_LAP_CFM:
        free_blocks(static_cast<DmReadCurrentIacLapCfm *>(prim)->ret.blocks);
        break;
    case DM_RETURN_LINK_KEYS_IND:
        free_blocks(static_cast<DmReturnLinkKeysInd *>(prim)->keys);
        break;
    case DM_READ_LOCAL_NAME_CFM:
        free_blocks(static_cast<DmReadLocalNameCfm *>(prim)->ret.name);
        break;
    case DM_READ_EIR_CFM:
        free_blocks(static_cast<DmReadEirCfm *>(prim)->eir);
        break;
    case DM_L2CAP_COMPLETED_PACKETS_IND:
        free_blocks(static_cast<DmL2capCompletedPacketsInd *>(prim)->blocks);
        break;
    case DM_SM_READ_LOCAL_OOB_DATA_CFM: {
        DmSmReadLocalOobDataCfm *p = static_cast<DmSmReadLocalOobDataCfm *>(prim);
        free_ptr(p->hashC);
        free_ptr(p->randR);
        break;
    }
    case DM_EXTENDED_INQUIRY_RESULT_IND:
        free_blocks(static_cast<DmExtendedInquiryResultInd *>(prim)->eir);
        break;
    default:
        break;
    }
    pfree(prim);
}
