// The layers the stand-in speaks to beside the device manager: each adds
// its request lines and its recorded primitives here.
#include "tests/dm_rig/standin_args.h"
#include "tests/dm_rig/standin_prim_table.h"
#include "tests/dm_rig/standin_l2cap_sdp.h"
#include "tests/dm_rig/standin_rfcomm.h"

const StandinRequestTable &standinBnepRequests();

std::vector<const StandinRequestTable *> standinLayerRequests()
{
    return {&standinRfcRequests(), &standinL2capRequests(), &standinSdpRequests(), &standinBnepRequests()};
}

std::vector<const StandinPrimTable *> standinLayerPrimTables()
{
    return {&standinRfcPrimTable(), &standinL2capPrimTable(), &standinSdpPrimTable()};
}
