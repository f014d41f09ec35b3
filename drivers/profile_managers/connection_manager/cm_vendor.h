// The CM's vendor channels: the pass-through of CM_VENDOR_COMMAND_REQ and
// CM_VENDOR_COMMAND_CH2_REQ behind their locks, the key-store exchange that
// opens start-up, and the controller memory fix chosen by HCI revision.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"

// Vendor command words (little-endian 16-bit).
enum : uint16_t {
    CM_VND_GET = 0,
    CM_VND_SET = 2,
    CM_VND_VAR_KEYSTORE = 0x7003,
    CM_VND_VAR_MEMORY = 0x1001,
    CM_VND_VAR_SCO = 0x481C,
    CM_VND_SEQ_KEY = 0xFFFF,
    CM_VND_SEQ_PEEK = 0xFF01,
    CM_VND_SEQ_READ = 0xFF02,
    CM_VND_SEQ_WRITE = 0xFF03,
};
#define CM_VND_HEADER_WORDS 8

// Memory-fix poll: every 0.5 s while the polled word is below 8, given up
// after this many repeats (5 s) with a log line.
#define CM_MEMFIX_POLL_US 500000u
#define CM_MEMFIX_MAX_REPOLLS 10

struct CmMemFix {
    uint16_t poll;
    uint16_t source;
    uint16_t dest;
};
// The fix for an HCI revision; null when it takes none.
const CmMemFix *cmMemFixFor(uint16_t hciRevision);

// Builds a vendor command of CM_VND_HEADER_WORDS + valueWords words.
uint16_t *cmVendorCommandBuild(uint16_t reqType, uint16_t seq, uint16_t varId, uint16_t keyOrAddr,
                               uint16_t valueLength, const uint16_t *values, uint16_t valueWords);

void cmVendorStartupBegin(CmData *cm);
void cmVendorBuildSelect(CmData *cm);       // DmReadLocalVersionCfm
void cmVendorEventHandler(CmData *cm);      // CLASS_VENDOR
void cmVendorCh2EventHandler(CmData *cm);   // CLASS_VENDOR2
void cmVendorCommandReqHandler(CmData *cm); // 111
void cmVendorCh2ReqHandler(CmData *cm);     // 112
void cmVendorUnlockHandler(CmData *cm);     // 155
void cmVendorCh2UnlockHandler(CmData *cm);  // 156
void cmOwnVendorCfmHandler(CmData *cm);     // 0x8042 addressed to the CM

// The start-up step after the key-store exchange and the memory fix.
void cmStartupWritePageTimeout(CmData *cm);
