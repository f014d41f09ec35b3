// A manager's own service search through the connection manager: for a
// device and a request list of SdrData entries (a service-class UUID each,
// with the attribute ids wanted) it runs the record search, one attribute
// request per wanted attribute of every record found, and the close, and
// hands the owner the result list through its callback. One search at a
// time per instance; everything runs on the owner task's scheduler thread.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "profiles/sdr_data.h"
#include "stack/common/bd_addr.h"

// Result codes handed to the callback (the supplier is always 1).
constexpr uint16_t CMN_SDC_OK = 0;
constexpr uint16_t CMN_SDC_BAD_REQUEST = 4;
constexpr uint16_t CMN_SDC_INCOMPLETE = 22;
constexpr uint16_t CMN_SDC_CANCELLED = 66;
constexpr uint16_t CMN_SDC_MAX_ENTRIES = 255;
constexpr uint16_t CMN_SDC_ATTR_MAX_BYTES = 1012;

// The callee owns `results` (null unless code is 0) and frees it with
// cmnSdrListFree(&results, pfree).
typedef void (*CmnSdcResultFn)(void *owner, CmnSdrList results, const BdAddr *addr, uint16_t code,
                               uint16_t supplier, uint16_t code2);

enum : uint8_t {
    CMN_SDC_ST_MADE = 0,
    CMN_SDC_ST_SEARCHING = 1,
    CMN_SDC_ST_ATTRIBUTES = 2,
    CMN_SDC_ST_CLOSING = 3,
    CMN_SDC_ST_CANCELLING = 4,
};

struct CmnSdcSearchState {
    uint8_t state;
    BdAddr addr;
    uint16_t entryCount;
    uint16_t attributeCount;
    uint16_t entryIndex;
    uint16_t attributeIndex;
    uint32_t handle;
    uint16_t kind;
    CmnSdrList request;
    CmnSdrList results;
};

struct CmnSdcSearch {
    QueueId queue;
    CmnSdcResultFn callback;
    CmnSdcSearchState *state;
};

CmnSdcSearch *cmnSdcSearchNew(CmnSdcResultFn callback, QueueId owner);
void cmnSdcSearchDelete(CmnSdcSearch **inst);
void cmnSdcSearchReset(CmnSdcSearch *inst, CmnSdcSearchState *state);
// 0: started, or dropped because a search runs; 1: no instance, or the
// request list was refused (the callback got result 4). The request list
// is taken over in every case.
int cmnSdcSearchStart(void *owner, CmnSdcSearch *inst, CmnSdrList request, const BdAddr *addr);
// 0 when a cancel is under way, 1 when no search runs.
int cmnSdcSearchCancel(CmnSdcSearch *inst);
bool cmnSdcIsSearchPrim(const void *cmMsg);
// Handles one of the messages above; frees what the message points to but
// not the message. 1 when no search was there to take it.
int cmnSdcHandleCmPrim(void *owner, CmnSdcSearch *inst, void *cmMsg);
