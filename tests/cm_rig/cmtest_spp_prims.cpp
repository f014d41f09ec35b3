// The record's rows of the SPP manager's answers to the application; a
// service-name list is written as one line per entry after its indication.
#include "tests/cm_rig/cmtest_spp_prims.h"

#include <cstdio>
#include <string>

#include "profiles/spp_prim.h"
#include "tests/dm_rig/standin.h"

namespace {

// Local shorthand for the rows below, undefined again after the table.
#define F STANDIN_F
#define D STANDIN_D

// A row describes fixed fields, plus at most a byte block whose length is another field, as
// SPP_DATA_IND does with data and length. SPP_SERVICE_NAME_IND therefore lists only queue and
// count; its entries are written by cmtestSppRecordExtra. The two security confirmations share
// SppResultCfm.
const StandinPrimDesc kSppPrims[] = {
    D(SPP_ACTIVATE_CFM, "SPP_ACTIVATE_CFM", SppActivateCfm, F(SppActivateCfm, queue, U16),
      F(SppActivateCfm, serverChannel, U8)),
    D(SPP_DEACTIVATE_CFM, "SPP_DEACTIVATE_CFM", SppDeactivateCfm, F(SppDeactivateCfm, queue, U16),
      F(SppDeactivateCfm, result, U8)),
    D(SPP_CONNECT_IND, "SPP_CONNECT_IND", SppConnectInd, F(SppConnectInd, result, U8), F(SppConnectInd, addr, ADDR),
      F(SppConnectInd, queue, U16), F(SppConnectInd, serverChannel, U8), F(SppConnectInd, maxFrameSize, U16),
      F(SppConnectInd, cause, U16), F(SppConnectInd, causeKind, U8)),
    D(SPP_DISCONNECT_IND, "SPP_DISCONNECT_IND", SppDisconnectInd, F(SppDisconnectInd, queue, U16),
      F(SppDisconnectInd, serverChannel, U8), F(SppDisconnectInd, addr, ADDR), F(SppDisconnectInd, reason, U8)),
    D(SPP_DATA_IND, "SPP_DATA_IND", SppDataInd, F(SppDataInd, queue, U16), F(SppDataInd, serverChannel, U8),
      F(SppDataInd, length, U16), STANDIN_B(SppDataInd, data, length)),
    D(SPP_DATA_CFM, "SPP_DATA_CFM", SppDataCfm, F(SppDataCfm, queue, U16), F(SppDataCfm, serverChannel, U8)),
    D(SPP_CONTROL_IND, "SPP_CONTROL_IND", SppControlInd, F(SppControlInd, queue, U16),
      F(SppControlInd, modemStatus, U8), F(SppControlInd, breakValue, U8)),
    D(SPP_PORTNEG_IND, "SPP_PORTNEG_IND", SppPortnegInd, F(SppPortnegInd, serverChannel, U8),
      F(SppPortnegInd, queue, U16), F(SppPortnegInd, portParams, HEX8), F(SppPortnegInd, request, U8)),
    D(SPP_SERVICE_NAME_IND, "SPP_SERVICE_NAME_IND", SppServiceNameInd, F(SppServiceNameInd, queue, U16),
      F(SppServiceNameInd, count, U16)),
    D(SPP_MODE_CHANGE_IND, "SPP_MODE_CHANGE_IND", SppModeChangeInd, F(SppModeChangeInd, queue, U16),
      F(SppModeChangeInd, result, U8), F(SppModeChangeInd, mode, U8)),
    D(SPP_SET_INCOMING_SECURITY_CFM, "SPP_SET_INCOMING_SECURITY_CFM", SppResultCfm, F(SppResultCfm, result, U8)),
    D(SPP_SET_OUTGOING_SECURITY_CFM, "SPP_SET_OUTGOING_SECURITY_CFM", SppResultCfm, F(SppResultCfm, result, U8)),
    D(SPP_GET_INSTANCES_QID_CFM, "SPP_GET_INSTANCES_QID_CFM", SppGetInstancesQidCfm,
      F(SppGetInstancesQidCfm, count, U8)),
};

#undef D
#undef F

// The count follows from the array, so rows can be added without touching this line.
const StandinPrimTable kSppTable = {SPP_PRIM, kSppPrims, sizeof kSppPrims / sizeof kSppPrims[0]};

} // namespace

const StandinPrimTable &cmtestSppPrimTable()
{
    return kSppTable;
}

// The handler calls this for each SPP_PRIM message, after the table's line is recorded and before
// the message is freed, so entry lines follow their indication and the entries can still be read.
void cmtestSppRecordExtra(const char *queue, const void *prim)
{
    // The type is read through the leading PrimType before the pointer is cast to the larger
    // struct, because other SPP messages come through here too.
    if (*static_cast<const PrimType *>(prim) != SPP_SERVICE_NAME_IND)
        return;
    const auto *n = static_cast<const SppServiceNameInd *>(prim);
    // A null list writes no lines even if count is not zero.
    for (uint16_t i = 0; i < n->count && n->entries; i++) {
        const SppServiceNameEntry &e = n->entries[i];
        // The fixed text, a five-digit index and the eight-digit handle take 59 of the 95 usable
        // characters, leaving 36 for the queue name; snprintf cuts anything longer. The service
        // name is appended outside this buffer and does not count against it.
        char head[96];
        snprintf(head, sizeof head, "%s SPP_SERVICE_NAME_ENTRY index=%u handle=0x%08X name=", queue, i, e.handle);
        // A name may fill its array with no terminating zero, so the bound is tested before each
        // character is read.
        size_t len = 0;
        while (len < sizeof e.name && e.name[len])
            len++;
        // Written as hex, a name with spaces or line breaks still stays one field on one line.
        standinRecordLine(head + standinHex((const uint8_t *)e.name, len));
    }
}
