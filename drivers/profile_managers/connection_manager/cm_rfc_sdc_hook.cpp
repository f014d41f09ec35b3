// The remote server channel of a record handle a service search reported.
// Until the search side keeps its results no handle is known, so every
// CM_CONNECT_REQ is answered that the channel is not known.
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"

uint8_t cmSdcRemoteServerChannel(const CmData *, uint16_t, const BdAddr *, uint32_t)
{
    return CM_RFC_CHANNEL_NONE;
}
