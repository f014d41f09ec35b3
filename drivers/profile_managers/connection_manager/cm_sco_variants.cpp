// The parameter sets of an SCO set-up: per request entry, the packet types
// both sides can run, one at a time, EDR types first.
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"

namespace {

constexpr uint16_t kEdrBits = 0x03C0;
constexpr uint8_t kNoFeature = 255;

struct PacketRow {
    uint16_t bit;
    uint8_t feature; // bit of the LMP feature mask both sides need
};

// In the order they are tried; the first four are the EDR types, whose bits
// bar the type when set.
const PacketRow kPacketRows[CM_SCO_VARIANTS_MAX] = {
    {0x0200, kNoFeature}, // 3-EV5
    {0x0100, kNoFeature}, // 2-EV5
    {0x0080, 46},         // 3-EV3
    {0x0040, 45},         // 2-EV3
    {0x0020, 33},         // EV5
    {0x0010, 32},         // EV4
    {0x0008, 31},         // EV3
    {0x0004, 13},         // HV3
    {0x0002, 12},         // HV2
    {0x0001, 11},         // HV1
};
constexpr int kEdrRows = 4;

// Feature masks are little-endian by bit number: feature 45 is bit 5 of byte 5, since 45 / 8 = 5
// and 45 % 8 = 5.
bool has_feature(const uint8_t *features, uint8_t bit)
{
    return (features[bit / 8] >> (bit % 8)) & 1;
}

uint8_t set_build(const ScoParamEntry &e, const uint8_t *local, const uint8_t *peer, uint16_t *out)
{
    uint8_t n = 0;
    for (int i = 0; i < CM_SCO_VARIANTS_MAX; ++i) {
        const PacketRow &row = kPacketRows[i];
        bool edr = i < kEdrRows;
        bool asked = (e.packetTypes & row.bit) != 0;
        // The EDR bits read the other way round: an EDR row is dropped when its bit is set, any
        // other row when its bit is clear.
        if (edr == asked)
            continue;
        // Without the peer's mask every row is skipped, even the two that need no feature, so the
        // set stays empty.
        if (!peer)
            continue;
        if (row.feature != kNoFeature && !(has_feature(local, row.feature) && has_feature(peer, row.feature)))
            continue;
        // Each variant allows one type. 2-EV3 gives 0x03C0 & ~0x0040 = 0x0380, leaving the other
        // three EDR types barred; EV3 gives 0x0008 | 0x03C0 = 0x03C8, barring all four.
        out[n++] = edr ? (uint16_t)(kEdrBits & ~row.bit) : (uint16_t)(row.bit | kEdrBits);
    }
    return n;
}

const CmScoVariantSet *current_set(const CmScoVariantList *list)
{
    if (!list || list->current >= list->count)
        return nullptr;
    const CmScoVariantSet *s = &list->sets[list->current];
    return s->next < s->count ? s : nullptr;
}

void advance(CmScoVariantList *list)
{
    if (!list || list->current >= list->count)
        return;
    CmScoVariantSet &s = list->sets[list->current];
    // Past its last variant a set gives way to the next one, which starts at its first variant.
    // Once current equals count the list is used up and reads return false.
    if (++s.next >= s.count) {
        ++list->current;
        if (list->current < list->count)
            list->sets[list->current].next = 0;
    }
}

} // namespace

void cmScoVariantListFree(CmScoVariantList **list)
{
    if (!*list)
        return;
    pfree((*list)->sets);
    pfree(*list);
    *list = nullptr;
}

uint16_t cmScoVariantListBuild(CmData *cm, ScoParamEntry *list, uint16_t usedLength, const BdAddr *addr,
                               CmScoVariantList **out)
{
    cmScoVariantListFree(out);
    CmAclRecord *rec = nullptr;
    cmAclRecordFind(&cm->dmSide, addr, &rec);
    // A trailing part smaller than one entry is dropped by the division.
    uint16_t entries = list ? usedLength / sizeof(ScoParamEntry) : 0;
    CmScoVariantList *l = (CmScoVariantList *)sched_zalloc(sizeof(CmScoVariantList));
    l->sets = entries ? (CmScoVariantSet *)sched_zalloc(entries * sizeof(CmScoVariantSet)) : nullptr;
    for (uint16_t i = 0; i < entries; ++i) {
        // The slot index is the number of sets kept so far, so an entry without variants leaves no
        // gap: the next entry reuses its slot.
        CmScoVariantSet &s = l->sets[l->count];
        s.count = set_build(list[i], cm->localFeatures, rec ? rec->features : nullptr, s.variants);
        if (!s.count)
            continue;
        s.entry = list[i];
        ++l->count;
    }
    // The entry array passes to this function and is freed here; the sets hold copies.
    pfree(list);
    *out = l;
    return l->count;
}

bool cmScoCurrentVariant(const CmScoVariantList *list, ScoParamEntry *out)
{
    const CmScoVariantSet *s = current_set(list);
    if (!s)
        return false;
    *out = s->entry;
    out->packetTypes = s->variants[s->next];
    return true;
}

bool cmScoNextVariant(CmScoVariantList *list, ScoParamEntry *out)
{
    // Moves on before reading, so the first variant has to be fetched with cmScoCurrentVariant.
    advance(list);
    return cmScoCurrentVariant(list, out);
}

bool cmScoSkipToPlainSco(CmScoVariantList *list)
{
    ScoParamEntry e;
    while (cmScoCurrentVariant(list, &e)) {
        // 0x0007 covers HV1, HV2 and HV3. Variants of the other types have none of these bits, and
        // a current variant that is already plain SCO is kept.
        if (e.packetTypes & 0x0007)
            return true;
        advance(list);
    }
    return false;
}
