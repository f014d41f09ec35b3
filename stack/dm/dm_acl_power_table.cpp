// Link power tables (DmLinkPowerTableReq): a list of modes with durations
// that the engine steps through from the time the table was installed.
// No part of the system sends the request; it is kept for users that will.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl_internal.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"

namespace {

// A request is checked, confirmed to the user and, if valid, its entry list moves into the ACL
// record and the policy index selects the table. The engine then calls dmAclPowerTableStep, which
// works out the current entry from the time since installation rather than from a stored position,
// so late or repeated calls still land on the right entry. Each step sets the link policy, asks
// for the mode and arms a timer for the next boundary.
enum : uint8_t {
    kResultInstalled = 0,
    kResultBadMode = 1,
    kResultNoAcl = 2,
    kResultLastHasDuration = 3,
    kResultNoEntries = 4,
};
enum : uint8_t { kTableActive = 0, kTableSniff = 1, kTablePolicyOnly = 255 };

// Link-policy settings bits.
const uint16_t kPolicyHold = 0x0002;
const uint16_t kPolicySniff = 0x0004;
const uint16_t kPolicyPark = 0x0008;
// Keeps the timer argument within 32 bits: 1800 s is 1,800,000,000 us, while anything above 4294 s
// would overflow. A longer step is covered by several timers, each working out the rest anew.
const uint32_t kMaxStepSeconds = 1800;

// The record is tested first, so an installed result also proves that acl is not null. The last
// entry must have duration 0 because it holds until the table is replaced or the policy changes.
uint8_t check(const DmLinkPowerTableReq *p, const DmAclRecord *acl)
{
    if (!acl || acl->policyIndex == DM_ACL_POLICY_CLOSING)
        return kResultNoAcl;
    if (!p->count || !p->entries)
        return kResultNoEntries;
    for (uint8_t i = 0; i < p->count; i++) {
        uint8_t m = p->entries[i].mode;
        if (m != kTableActive && m != kTableSniff && m != kTablePolicyOnly)
            return kResultBadMode;
    }
    if (p->entries[p->count - 1].duration)
        return kResultLastHasDuration;
    return kResultInstalled;
}

// Only currentPolicy changes. wantedPolicy keeps the user's settings, from which each step derives
// its own.
void write_policy(DmAclRecord *acl, uint16_t settings)
{
    if (acl->currentPolicy == settings)
        return;
    acl->currentPolicy = settings;
    dmHciWriteLinkPolicy(acl->handle, &acl->addr, settings);
}

void table_timer_fired(uint16_t, void *ptr)
{
    DmAclRecord *acl = static_cast<DmAclRecord *>(ptr);
    acl->tableTimer = TIMER_ID_NONE;
    dmAclEngine(acl);
}

// Sniff is entered only from active mode. From park or from sniff with other parameters this pass
// only leaves the mode, and the engine run after the Mode Change result comes back here to enter
// sniff.
void enter_sniff(DmAclRecord *acl, const DmLinkPowerEntry &e)
{
    bool same = acl->sniffParams[0] == e.maxInterval && acl->sniffParams[1] == e.minInterval &&
                acl->sniffParams[2] == e.attempt && acl->sniffParams[3] == e.timeout;
    // Without this test each engine pass would leave and re-enter the same sniff mode.
    if (acl->mode == DM_MODE_SNIFF && same)
        return;
    if (acl->mode != DM_MODE_ACTIVE) {
        // Other sniff parameters, or park: back to active first.
        dmAclLeaveLowPower(acl);
        return;
    }
    acl->sniffParams[0] = e.maxInterval;
    acl->sniffParams[1] = e.minInterval;
    acl->sniffParams[2] = e.attempt;
    acl->sniffParams[3] = e.timeout;
    acl->flags |= DM_ACL_F_MODE_CHANGING;
    dmHciSniffMode(acl->handle, &acl->addr, e.maxInterval, e.minInterval, e.attempt, e.timeout);
}

} // namespace

void dmAclPowerTableReq(void *prim)
{
    DmLinkPowerTableReq *p = static_cast<DmLinkPowerTableReq *>(prim);
    DmAclRecord *acl = dmAclFindConnected(&p->addr);
    uint8_t result = check(p, acl);
    DmLinkPowerTableCfm *c = static_cast<DmLinkPowerTableCfm *>(dmNewUp(DM_LINK_POWER_TABLE_CFM, sizeof(DmLinkPowerTableCfm)));
    deviceAddrCopy(&c->addr, &p->addr);
    c->result = result;
    dmSendUp(c);
    if (result == kResultInstalled) {
        if (acl->powerTable)
            pfree(acl->powerTable);
        acl->powerTable = p->entries;
        acl->powerCount = p->count;
        // The record now owns the list, so the request lets go of it before being freed.
        p->entries = nullptr;
        acl->powerStart = dmAclNow100ms();
        // When one table replaces another, the policy from before the first table stays
        // remembered.
        if (acl->policyIndex != DM_ACL_POLICY_TABLE)
            acl->prevPolicyIndex = acl->policyIndex;
        acl->policyIndex = DM_ACL_POLICY_TABLE;
    }
    dmFreeDownPrim(prim);
    if (result == kResultInstalled)
        dmAclEngine(acl);
}

void dmAclPowerTableStep(DmAclRecord *acl)
{
    if (!acl->powerTable || !acl->powerCount)
        return;
    // The start and the current time are in 100 ms units, and unsigned subtraction stays right
    // across a wrap of the counter.
    uint32_t seconds = (dmAclNow100ms() - acl->powerStart) / 10;
    uint32_t end = 0;
    uint8_t i = 0;
    // With durations 10, 20 and 0, at 12 s the first end of 10 has passed and the second, 30, has
    // not, so entry 1 is chosen with 18 s left. From 30 s on the loop runs out and the last entry
    // stays.
    for (; i + 1 < acl->powerCount; i++) {
        end += acl->powerTable[i].duration;
        if (seconds < end)
            break;
    }
    const DmLinkPowerEntry &e = acl->powerTable[i];
    switch (e.mode) {
    case kTableActive:
        // A wanted policy of 0x000F becomes 0x0001 here, which keeps the remote device from
        // starting a low-power mode during an active step.
        write_policy(acl, (uint16_t)(acl->wantedPolicy & ~(kPolicyHold | kPolicySniff | kPolicyPark)));
        dmAclLeaveLowPower(acl);
        break;
    case kTableSniff:
        write_policy(acl, (uint16_t)(acl->wantedPolicy | kPolicySniff));
        enter_sniff(acl, e);
        break;
    default:
        // A policy-only entry restores the wanted settings and leaves the current mode alone.
        write_policy(acl, acl->wantedPolicy);
        break;
    }
    if (acl->tableTimer != TIMER_ID_NONE)
        sched_cancel_timer(acl->tableTimer, nullptr, nullptr);
    acl->tableTimer = TIMER_ID_NONE;
    if (e.duration) {
        uint32_t rest = end > seconds ? end - seconds : 1;
        if (rest > kMaxStepSeconds)
            rest = kMaxStepSeconds;
        acl->tableTimer = sched_add_timer(rest * 1000000u, table_timer_fired, 0, acl);
    }
}
