// SD_PRIM: the device search manager's requests (to sdQueue) and its
// upstream messages, their constructors, the device-information string
// (SdDeviceInfo) and the device-list entries. Every message comes from
// sched_alloc and is posted with class SD_PRIM; the receiver frees it and
// the buffers it owns (sdFreePrim).
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

#define SD_NAME_SIZE 41               // at most 40 characters and a terminator
#define SD_DEVICE_LIST_ENTRY_UNIT 24  // block arithmetic of SD_READ_DEVICE_LIST_REQ

enum SdPrimType : uint16_t {
    SD_DEVICE_LIST_SIZE_REQ = 0,
    SD_SEARCH_SETTINGS_REQ = 1,
    SD_REMOTE_NAME_REQ = 2,
    SD_SEARCH_REQ = 3,
    SD_STOP_SEARCH_REQ = 4,
    SD_PERIODIC_SEARCH_REQ = 5,
    SD_PERIODIC_SEARCH_STOP_REQ = 6,
    SD_SERVICE_QUERY_REQ = 7,
    SD_SERVICE_QUERY_STOP_REQ = 8,
    SD_READ_DEVICE_LIST_REQ = 9,
    SD_ATTRIBUTE_SEARCH_REQ = 10,
    SD_ATTRIBUTE_SEARCH_STOP_REQ = 11,
    SD_ADD_SERVICE_RECORD_REQ = 12,
    SD_REMOVE_SERVICE_RECORD_REQ = 13,
    SD_REQ_COUNT = 14,
    SD_RESTORE_TRIGGER = 256,   // posted by the manager to itself

    SD_REMOTE_NAME_CFM = 0x8000,
    SD_SEARCH_DEVICE_IND = 0x8001,
    SD_CLOSE_SEARCH_IND = 0x8002,
    SD_PERIODIC_SEARCH_CFM = 0x8003,
    SD_PERIODIC_SEARCH_STOP_CFM = 0x8004,
    SD_SERVICE_QUERY_CFM = 0x8005,
    SD_SERVICE_QUERY_STOP_CFM = 0x8006,
    SD_READ_DEVICE_LIST_IND = 0x8007,
    SD_READ_DEVICE_LIST_CFM = 0x8008,
    SD_ATTRIBUTE_IND = 0x8009,
    SD_ATTRIBUTE_SEARCH_CFM = 0x800A,
    SD_ADD_SERVICE_RECORD_CFM = 0x800B,
    SD_REMOVE_SERVICE_RECORD_CFM = 0x800C,
};

// Results and close reasons.
#define SD_RESULT_SUCCESS 0
#define SD_RESULT_BUSY 20
#define SD_RESULT_REGISTER_FAILED 14
#define SD_RESULT_UNREGISTER_FAILED 17
#define SD_RESULT_BAD_REQUEST 26
#define SD_RESULT_SEARCH_FAILED 37
#define SD_RESULT_UNKNOWN_DEVICE 55
#define SD_RESULT_STOPPED 66
#define SD_RESULT_UNKNOWN_HANDLE 70
#define SD_CLOSE_DURATION_OVER 1
#define SD_CLOSE_INQUIRY_FINISHED 64
#define SD_CLOSE_LIMIT_REACHED 65
#define SD_CLOSE_STOPPED 66

// Status bits of the reports.
#define SD_STATUS_TRUSTED 0x1u
#define SD_STATUS_BONDED 0x2u
#define SD_STATUS_NAME_CHANGED 0x4u
#define SD_STATUS_PERIODIC 0x8u

// Service query options.
#define SD_QUERY_NO_NAME 0x1u

// Search flags.
#define SD_FLAG_USE_DEFAULTS 0x01u
#define SD_FLAG_NAMES_FIRST 0x02u
#define SD_FLAG_REPORT_NAMELESS 0x04u
#define SD_FLAG_SKIP_BONDED 0x08u
#define SD_FLAG_KEEP_MARKS 0x10u
#define SD_FLAG_GO_ON_AFTER_TIMER 0x20u
#define SD_FLAG_REPORT_WHILE_TIMED 0x40u

// Device-list flags.
#define SD_LIST_SKIP_FOUND 0x1u
#define SD_LIST_SKIP_BONDED 0x2u

// SdDeviceInfo tags.
#define SD_INFO_TAG_UUID16_LIST 0x0003
#define SD_INFO_TAG_LOCAL_NAME 0x0009

// ---- requests ----------------------------------------------------------------

struct SdDeviceListSizeReq { PrimType type; uint16_t queue; uint32_t unused[2]; uint32_t capacity; };
struct SdSearchSettingsReq { PrimType type; uint16_t queue; uint32_t defaultFlags; uint32_t nameGuardMs; uint32_t maxReports; };
struct SdRemoteNameReq { PrimType type; uint16_t queue; BdAddr addr; };
struct SdSearchReq {
    PrimType type;
    uint16_t queue;
    uint32_t flags;
    uint32_t inquiryMs;    // 0: no inquiry timer
    uint32_t durationMs;   // 0: none
    int8_t minRssi;        // -128 accepts all
    uint32_t cod;
    uint32_t codMask;
    uint32_t iac;
    uint32_t unused[2];
};
struct SdQueueReq { PrimType type; uint16_t queue; };   // 4, 6, 8, 11
typedef SdQueueReq SdStopSearchReq;
struct SdPeriodicSearchReq {
    PrimType type;
    uint16_t queue;
    uint32_t cycleMs;
    uint32_t windowMs;
    uint32_t flags;
    int8_t minRssi;
    uint32_t cod;
    uint32_t codMask;
};
struct SdServiceQueryReq { PrimType type; uint16_t queue; BdAddr addr; uint32_t options; };
struct SdReadDeviceListReq { PrimType type; uint16_t queue; uint32_t maxBlockSize; uint32_t flags; };
struct SdAttributeSearchReq { PrimType type; uint16_t queue; BdAddr addr; uint32_t unused; uint16_t length; uint8_t *pattern; };
struct SdAddServiceRecordReq { PrimType type; uint16_t queue; uint32_t unused; uint16_t length; uint8_t *record; };
struct SdRemoveServiceRecordReq { PrimType type; uint16_t queue; uint32_t unused; uint32_t handle; };

// ---- upstream ----------------------------------------------------------------

struct SdRemoteNameCfm {
    PrimType type;
    uint8_t result;
    BdAddr addr;
    uint32_t cod;
    uint32_t infoLength;
    uint8_t *info;        // owned by the receiver; null on failure
    uint32_t status;
};
struct SdSearchDeviceInd {
    PrimType type;
    BdAddr addr;
    uint32_t cod;
    int8_t rssi;          // -128: none
    uint32_t infoLength;
    uint8_t *info;        // owned by the receiver
    uint32_t status;
};
struct SdCloseSearchInd { PrimType type; uint8_t reason; };
struct SdResultCfm { PrimType type; uint8_t result; };   // 0x8003, 0x8004, 0x800A
struct SdServiceQueryCfm {
    PrimType type;
    uint8_t result;
    BdAddr addr;
    uint32_t cod;
    uint32_t infoLength;
    uint8_t *info;        // owned by the receiver
    uint32_t status;
};
struct SdTypeOnly { PrimType type; };   // 0x8006
struct SdAttributeInd { PrimType type; uint16_t length; uint8_t *data; };   // data owned by the receiver
struct SdAddServiceRecordCfm { PrimType type; uintptr_t handle; uint8_t result; };
struct SdRemoveServiceRecordCfm { PrimType type; uint8_t result; uint32_t handle; };
struct SdDeviceListEntry {
    BdAddr addr;
    uint32_t cod;
    uint32_t infoLength;
    uint8_t *info;        // owned with the block
    uint32_t status;
};
struct SdReadDeviceListInd { PrimType type; uint32_t count; SdDeviceListEntry *entries; };
struct SdReadDeviceListCfm { PrimType type; uint32_t total; uint32_t count; SdDeviceListEntry *entries; };

// ---- constructors (the caller posts them to sdQueue with SD_PRIM) ---------------

SdRemoteNameReq *sdBuildRemoteNameReq(uint16_t queue, BdAddr addr);
SdSearchReq *sdBuildSearchReq(uint16_t queue, uint32_t flags, uint32_t inquiryMs, uint32_t durationMs, uint8_t minRssi,
                              uint32_t cod, uint32_t codMask, uint32_t iac, uint32_t unused0, uint32_t unused1);
SdStopSearchReq *sdBuildStopSearchReq(uint16_t queue);
SdDeviceListSizeReq *sdBuildDeviceListSizeReq(uint16_t queue, uint32_t capacity);
SdSearchSettingsReq *sdBuildSearchSettingsReq(uint16_t queue, uint32_t defaultFlags, uint32_t nameGuardMs,
                                              uint32_t maxReports);
SdReadDeviceListReq *sdBuildReadDeviceListReq(uint16_t queue, uint32_t maxBlockSize, uint32_t flags);
SdPeriodicSearchReq *sdBuildPeriodicSearchReq(uint16_t queue, uint32_t cycleMs, uint32_t windowMs, uint32_t flags,
                                              uint8_t minRssi, uint32_t cod, uint32_t codMask);
SdServiceQueryReq *sdBuildServiceQueryReq(uint16_t queue, BdAddr addr, uint32_t options);
// Types 4, 6, 8 and 11.
SdQueueReq *sdBuildQueueReq(PrimType type, uint16_t queue);
// The pattern and the record are copied.
SdAttributeSearchReq *sdBuildAttributeSearchReq(uint16_t queue, BdAddr addr, const uint8_t *pattern, uint16_t length);
SdAddServiceRecordReq *sdBuildAddServiceRecordReq(uint16_t queue, const uint8_t *record, uint16_t length);
SdRemoveServiceRecordReq *sdBuildRemoveServiceRecordReq(uint16_t queue, uint32_t handle);

// Frees an SD_PRIM message with the buffers it owns (device information,
// device-list blocks, a search pattern or record).
void sdFreePrim(void *prim);

// The complete local name of a device-information string: its length and a
// sched_alloc'd terminated copy, or 0 and null. Kept beside the security
// controller, its first reader.
uint32_t sdInfoGetLocalName(const uint8_t *info, uint32_t length, char **name);
