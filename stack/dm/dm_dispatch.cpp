// Downstream dispatch of task 0 by primitive type: registration, version
// level, aliases, the power table, synchronous connections, then by group
// and OCF (HCI pass-through, ACL, security manager, configuration).
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_cmd_tables.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm.h"
#include "stack/dm/dm_sync.h"

namespace {

// Sorts one downstream primitive by its 16-bit type and gives it to the code responsible for that
// range. dmDispatch first picks out single types and the alias and synchronous ranges, and only
// then splits the rest by group. On every path the primitive is either handed on or freed with
// dmFreeDownPrim, so the caller must not use it again. Confirmations made here are new primitives
// that go through dmSendUp.
constexpr uint16_t SM_TABLE_ENTRIES = 22;

void register_user(const DmRegisterReq *p)
{
    dmUser = p->user;
    // Before the controller is ready the confirmation follows Read Buffer Size.
    if (dmStackReady())
        dmSendUp(dmNewUp(DM_REGISTER_CFM, sizeof(DmRegisterCfm)));
}

void send_by_addr(void *prim)
{
    // A result of 0 means nothing was sent and the primitive is still ours; dmAnswerNoAcl takes
    // the address from it and frees it.
    if (!dmSendHciCommandByAddr(prim))
        dmAnswerNoAcl(prim);
}

void alias(void *prim)
{
    const DmAlias *a = dmAliasLookup(*static_cast<PrimType *>(prim));
    if (!a) {
        dmFreeDownPrim(prim);
        return;
    }
    // The table's opcode must be in the header before either sender gets the primitive.
    static_cast<HciCmdHeader *>(prim)->opcode = a->opcode;
    if (a->byAddr)
        send_by_addr(prim);
    else
        dmSendHciCommand(prim);
}

void hci_pass_through(void *prim)
{
    switch (dmHciRoute(*static_cast<PrimType *>(prim))) {
    case DM_ROUTE_SEND:
        dmSendHciCommand(prim);
        break;
    case DM_ROUTE_BY_ADDR:
        send_by_addr(prim);
        break;
    case DM_ROUTE_CACHE:
        dmSendHciCommandWithCache(prim);
        break;
    case DM_ROUTE_ACL_MODE:
        dmAclModeRequest(prim);
        break;
    case DM_ROUTE_ACL_ROLE:
        dmAclSwitchRoleReq(prim);
        break;
    case DM_ROUTE_ACL_POLICY:
        dmAclWriteLinkPolicyReq(prim);
        break;
    case DM_ROUTE_HOST_FLOW:
        dmSetHostFlowControl(prim);
        break;
    case DM_ROUTE_DROP:
    default:
        dmFreeDownPrim(prim);
        break;
    }
}

void config(void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case DM_CONFIG_FLAGS_REQ: {
        // Unknown bits are cut off: a request of 0x0F stores 0x07, and the confirmation shows the
        // stored value.
        dmConfigFlags = static_cast<DmConfigFlagsReq *>(prim)->flags & DM_CONFIG_FLAGS_MASK;
        DmConfigFlagsCfm *c = static_cast<DmConfigFlagsCfm *>(dmNewUp(DM_CONFIG_FLAGS_CFM, sizeof(DmConfigFlagsCfm)));
        c->flags = dmConfigFlags;
        dmSendUp(c);
        break;
    }
    case DM_CONFIG_FLAGS_QUERY_REQ: {
        DmConfigFlagsQueryCfm *c =
            static_cast<DmConfigFlagsQueryCfm *>(dmNewUp(DM_CONFIG_FLAGS_QUERY_CFM, sizeof(DmConfigFlagsQueryCfm)));
        c->flags = dmConfigFlags;
        c->mask = DM_CONFIG_FLAGS_MASK;
        dmSendUp(c);
        break;
    }
    case DM_ACL_DETACH_REQ:
        // The ACL side takes the primitive over, hence the return: a break would reach the free at
        // the end and release it a second time.
        dmAclDetachReq(prim);
        return;
    default:
        break;
    }
    dmFreeDownPrim(prim);
}

} // namespace

void dmDispatch(void *prim)
{
    uint16_t type = *static_cast<PrimType *>(prim);
    if (type == DM_REGISTER_REQ) {
        register_user(static_cast<DmRegisterReq *>(prim));
        dmFreeDownPrim(prim);
        return;
    }
    if (type == DM_SET_BT_VERSION_REQ) {
        dmSetBtVersionReq(static_cast<DmSetBtVersionReq *>(prim));
        dmFreeDownPrim(prim);
        return;
    }
    if (type >= DM_ALIAS_FIRST && type <= DM_ALIAS_LAST) {
        alias(prim);
        return;
    }
    if (type == DM_LINK_POWER_TABLE_REQ) {
        dmAclPowerTableReq(prim);
        return;
    }
    // This test has no upper bound, so a type above DM_SYNC_FIRST that belongs elsewhere must be
    // picked out before it.
    if (type >= DM_SYNC_FIRST) {
        dmSyncHandler(prim);
        return;
    }
    uint16_t group = type & DM_GROUP_MASK;
    if (group >= 0x0400 && group <= 0x1800) {
        hci_pass_through(prim);
        return;
    }
    switch (group) {
    case DM_GROUP_ACL: {
        uint16_t ocf = type & DM_OCF_MASK;
        // OCF 0 and anything from 7 up is freed without an answer.
        if (ocf >= 1 && ocf <= 6)
            dmAclHandler(prim);
        else
            dmFreeDownPrim(prim);
        return;
    }
    case DM_GROUP_SM:
        // Indexes 0 to 21 reach the security manager, 22 and above are freed.
        if ((type & DM_SM_INDEX_MASK) < SM_TABLE_ENTRIES)
            dmSmHandler(prim);
        else
            dmFreeDownPrim(prim);
        return;
    case DM_GROUP_CONFIG:
        config(prim);
        return;
    default:
        dmFreeDownPrim(prim);
        return;
    }
}
