// The layers the stand-in speaks to beside the device manager: each adds
// its request lines and its recorded primitives here.
#include "tests/dm_rig/standin_args.h"
#include "tests/dm_rig/standin_prim_table.h"
#include "tests/dm_rig/standin_rfcomm.h"

std::vector<const StandinRequestTable *> standinLayerRequests()
{
    return {&standinRfcRequests()};
}

std::vector<const StandinPrimTable *> standinLayerPrimTables()
{
    return {&standinRfcPrimTable()};
}
