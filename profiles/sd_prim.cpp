// Constructors of the search manager's requests and the freeing of its
// messages.
#include "profiles/sd_prim.h"

#include <cstddef>
#include <cstring>

#include "drivers/profile_managers/security_controller/sc_cm_link.h"

// The security controller builds and reads the name exchange with its own
// declarations: both must stay one layout.
static_assert(sizeof(SdRemoteNameReq) == sizeof(ScSdRemoteNameReq) &&
                  offsetof(SdRemoteNameReq, addr) == offsetof(ScSdRemoteNameReq, addr),
              "SD_REMOTE_NAME_REQ layout");
// One side writes the confirm and the other reads it with its own declaration, so a field moved on
// one side alone must stop the build rather than shift info, status or cod for the reader.
static_assert(sizeof(SdRemoteNameCfm) == sizeof(ScSdRemoteNameCfm) &&
                  offsetof(SdRemoteNameCfm, info) == offsetof(ScSdRemoteNameCfm, info) &&
                  offsetof(SdRemoteNameCfm, status) == offsetof(ScSdRemoteNameCfm, status) &&
                  offsetof(SdRemoteNameCfm, cod) == offsetof(ScSdRemoteNameCfm, cod),
              "SD_REMOTE_NAME_CFM layout");
// sdFreePrim picks the owned buffers by this number, so a confirm built under another value would
// not have its info freed.
static_assert(SD_REMOTE_NAME_REQ == SC_SD_REMOTE_NAME_REQ && SD_REMOTE_NAME_CFM == SC_SD_REMOTE_NAME_CFM,
              "name exchange types");

SdRemoteNameReq *sdBuildRemoteNameReq(uint16_t queue, BdAddr addr)
{
    SdRemoteNameReq *p = primNew<SdRemoteNameReq>(SD_REMOTE_NAME_REQ);
    p->queue = queue;
    p->addr = addr;
    return p;
}

// With SD_FLAG_USE_DEFAULTS in flags, entryStart uses the queue's stored flags in place of all
// those given here.
SdSearchReq *sdBuildSearchReq(uint16_t queue, uint32_t flags, uint32_t inquiryMs, uint32_t durationMs, uint8_t minRssi,
                              uint32_t cod, uint32_t codMask, uint32_t iac, uint32_t unused0, uint32_t unused1)
{
    SdSearchReq *p = primNew<SdSearchReq>(SD_SEARCH_REQ);
    p->queue = queue;
    p->flags = flags;
    p->inquiryMs = inquiryMs;
    p->durationMs = durationMs;
    // The threshold arrives as a raw byte: 0xC4 is 196 unsigned and -60 after the cast, the signed
    // form the RSSI comparisons need.
    p->minRssi = static_cast<int8_t>(minRssi);
    p->cod = cod;
    p->codMask = codMask;
    p->iac = iac;
    p->unused[0] = unused0;
    p->unused[1] = unused1;
    return p;
}

// SdStopSearchReq is a typedef of SdQueueReq, so this builds the same message as sdBuildQueueReq
// with SD_STOP_SEARCH_REQ.
SdStopSearchReq *sdBuildStopSearchReq(uint16_t queue)
{
    SdStopSearchReq *p = primNew<SdStopSearchReq>(SD_STOP_SEARCH_REQ);
    p->queue = queue;
    return p;
}

SdDeviceListSizeReq *sdBuildDeviceListSizeReq(uint16_t queue, uint32_t capacity)
{
    SdDeviceListSizeReq *p = primNew<SdDeviceListSizeReq>(SD_DEVICE_LIST_SIZE_REQ);
    p->queue = queue;
    p->capacity = capacity;
    return p;
}

// sdSearchSettings ignores a zero nameGuardMs and stores defaultFlags only if SD_FLAG_USE_DEFAULTS
// is set in them. maxReports is taken as given, with 0 meaning no limit.
SdSearchSettingsReq *sdBuildSearchSettingsReq(uint16_t queue, uint32_t defaultFlags, uint32_t nameGuardMs,
                                              uint32_t maxReports)
{
    SdSearchSettingsReq *p = primNew<SdSearchSettingsReq>(SD_SEARCH_SETTINGS_REQ);
    p->queue = queue;
    p->defaultFlags = defaultFlags;
    p->nameGuardMs = nameGuardMs;
    p->maxReports = maxReports;
    return p;
}

// sdDeviceList divides maxBlockSize by 24 to get entries per block, so 240 asks for blocks of ten
// and 0 ends up as blocks of one.
SdReadDeviceListReq *sdBuildReadDeviceListReq(uint16_t queue, uint32_t maxBlockSize, uint32_t flags)
{
    SdReadDeviceListReq *p = primNew<SdReadDeviceListReq>(SD_READ_DEVICE_LIST_REQ);
    p->queue = queue;
    p->maxBlockSize = maxBlockSize;
    p->flags = flags;
    return p;
}

// Zero for cycleMs or windowMs selects the default in sdPeriodicStart, which also cuts a cycle
// above SD_DURATION_MAX_MS down to that value.
SdPeriodicSearchReq *sdBuildPeriodicSearchReq(uint16_t queue, uint32_t cycleMs, uint32_t windowMs, uint32_t flags,
                                              uint8_t minRssi, uint32_t cod, uint32_t codMask)
{
    SdPeriodicSearchReq *p = primNew<SdPeriodicSearchReq>(SD_PERIODIC_SEARCH_REQ);
    p->queue = queue;
    p->cycleMs = cycleMs;
    p->windowMs = windowMs;
    p->flags = flags;
    p->minRssi = static_cast<int8_t>(minRssi);
    p->cod = cod;
    p->codMask = codMask;
    return p;
}

SdServiceQueryReq *sdBuildServiceQueryReq(uint16_t queue, BdAddr addr, uint32_t options)
{
    SdServiceQueryReq *p = primNew<SdServiceQueryReq>(SD_SERVICE_QUERY_REQ);
    p->queue = queue;
    p->addr = addr;
    p->options = options;
    return p;
}

// The type must be one whose message is just type and queue, since no other field is allocated or
// filled.
SdQueueReq *sdBuildQueueReq(PrimType type, uint16_t queue)
{
    SdQueueReq *p = primNew<SdQueueReq>(type);
    p->queue = queue;
    return p;
}

namespace {

// Returns null for null or empty input, which lets the callers derive the stored length from the
// pointer. Otherwise the copy belongs to the message and sdFreePrim releases it.
uint8_t *copyBytes(const uint8_t *bytes, uint16_t length)
{
    if (!bytes || !length)
        return nullptr;
    auto *copy = static_cast<uint8_t *>(sched_alloc(length));
    memcpy(copy, bytes, length);
    return copy;
}

} // namespace

SdAttributeSearchReq *sdBuildAttributeSearchReq(uint16_t queue, BdAddr addr, const uint8_t *pattern, uint16_t length)
{
    SdAttributeSearchReq *p = primNew<SdAttributeSearchReq>(SD_ATTRIBUTE_SEARCH_REQ);
    p->queue = queue;
    p->addr = addr;
    p->pattern = copyBytes(pattern, length);
    // The length follows the copy, not the argument: a null pattern passed with length 8 is stored
    // as null and 0, so a reader never sees a length without bytes.
    p->length = p->pattern ? length : 0;
    return p;
}

SdAddServiceRecordReq *sdBuildAddServiceRecordReq(uint16_t queue, const uint8_t *record, uint16_t length)
{
    SdAddServiceRecordReq *p = primNew<SdAddServiceRecordReq>(SD_ADD_SERVICE_RECORD_REQ);
    p->queue = queue;
    p->record = copyBytes(record, length);
    p->length = p->record ? length : 0;
    return p;
}

SdRemoveServiceRecordReq *sdBuildRemoveServiceRecordReq(uint16_t queue, uint32_t handle)
{
    SdRemoveServiceRecordReq *p = primNew<SdRemoveServiceRecordReq>(SD_REMOVE_SERVICE_RECORD_REQ);
    p->queue = queue;
    p->handle = handle;
    return p;
}

namespace {

// The count must be the number of filled entries, which can be below the block's capacity. The
// info strings go first because their pointers live in the block.
void freeEntries(SdDeviceListEntry *entries, uint32_t count)
{
    if (!entries)
        return;
    for (uint32_t i = 0; i < count; i++)
        pfree(entries[i].info);
    pfree(entries);
}

} // namespace

// The type is the first field of the messages, so it can be read before the struct is known. Types
// without a case lose just the message itself; a new message that owns a buffer needs its own case
// here.
void sdFreePrim(void *prim)
{
    if (!prim)
        return;
    switch (*static_cast<const PrimType *>(prim)) {
    case SD_REMOTE_NAME_CFM:
        pfree(static_cast<SdRemoteNameCfm *>(prim)->info);
        break;
    case SD_SEARCH_DEVICE_IND:
        pfree(static_cast<SdSearchDeviceInd *>(prim)->info);
        break;
    case SD_READ_DEVICE_LIST_IND: {
        auto *p = static_cast<SdReadDeviceListInd *>(prim);
        freeEntries(p->entries, p->count);
        break;
    }
    case SD_READ_DEVICE_LIST_CFM: {
        auto *p = static_cast<SdReadDeviceListCfm *>(prim);
        freeEntries(p->entries, p->count);
        break;
    }
    case SD_SERVICE_QUERY_CFM:
        pfree(static_cast<SdServiceQueryCfm *>(prim)->info);
        break;
    case SD_ATTRIBUTE_IND:
        pfree(static_cast<SdAttributeInd *>(prim)->data);
        break;
    case SD_ATTRIBUTE_SEARCH_REQ:
        pfree(static_cast<SdAttributeSearchReq *>(prim)->pattern);
        break;
    case SD_ADD_SERVICE_RECORD_REQ:
        pfree(static_cast<SdAddServiceRecordReq *>(prim)->record);
        break;
    default:
        break;
    }
    // This comes last because the pointers to the owned buffers are stored in the message.
    pfree(prim);
}
