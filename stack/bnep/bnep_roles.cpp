// The PAN roles and the role-flag bits that allow them, as one table in the
// order a request's flags are read (NAP, GN, then PANU).
#include "stack/bnep/bnep_state.h"

namespace {

struct RoleRow {
    uint16_t uuid;
    uint16_t remoteBit;
    uint16_t localBit;
};

const RoleRow kRoles[] = {
    {BNEP_ROLE_NAP, BNEP_F_REMOTE_NAP, BNEP_F_LOCAL_NAP},
    {BNEP_ROLE_GN, BNEP_F_REMOTE_GN, BNEP_F_LOCAL_GN},
    {BNEP_ROLE_PANU, BNEP_F_REMOTE_PANU, BNEP_F_LOCAL_PANU},
};

const RoleRow *row_of(uint16_t uuid)
{
    for (const RoleRow &r : kRoles)
        if (r.uuid == uuid)
            return &r;
    return nullptr;
}

} // namespace

uint16_t bnepRemoteRoleBit(uint16_t uuid)
{
    const RoleRow *r = row_of(uuid);
    return r ? r->remoteBit : 0;
}

uint16_t bnepLocalRoleBit(uint16_t uuid)
{
    const RoleRow *r = row_of(uuid);
    return r ? r->localBit : 0;
}

uint16_t bnepRemoteRoleOf(uint16_t flags)
{
    for (const RoleRow &r : kRoles)
        if (flags & r.remoteBit)
            return r.uuid;
    return BNEP_ROLE_PANU;
}

uint16_t bnepLocalRoleOf(uint16_t flags)
{
    for (const RoleRow &r : kRoles)
        if (flags & r.localBit)
            return r.uuid;
    return BNEP_ROLE_PANU;
}
