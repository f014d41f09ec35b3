// The connection manager's service search (the SDP client in open-search
// mode) and its service records (the SDP server), run for the profile
// managers under the service lock.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"

// Search requests 95-101, release 102 (service lock).
void cmSdcSearchReqHandler(CmData *cm);
void cmSdcReleaseReqHandler(CmData *cm);
// 131-133, without a lock.
void cmSdcCancelSearchReqHandler(CmData *cm);
void cmSdcAttrReqHandler(CmData *cm);
void cmSdcCloseReqHandler(CmData *cm);
// 103 and 104 (service lock).
void cmSdsRegisterReqHandler(CmData *cm);
void cmSdsUnregisterReqHandler(CmData *cm);

// SDP answers of the search and of the records.
void cmSdcOpenSearchCfmHandler(CmData *cm);
void cmSdcCloseSearchIndHandler(CmData *cm);
void cmSdcServiceSearchCfmHandler(CmData *cm);
void cmSdcServiceAttributeCfmHandler(CmData *cm);
void cmSdsRegisterCfmHandler(CmData *cm);
void cmSdsUnregisterCfmHandler(CmData *cm);

// DmAclOpenCfm of the ACL held for an RFCOMM search's close: the SDP
// channel closes. True when it was that answer.
bool cmSdcAclOpenCfm(CmData *cm);

// The cached page parameters of the searched device were written: the
// search opens (or ends when it was cancelled meanwhile).
void cmSdcCachedParamsWritten(CmData *cm);

// Remote RFCOMM server channel that an RFCOMM search of `queue` found for
// `handle` on `addr`; 0xFF when no kept search result names it.
uint8_t cmSdcRemoteServerChannel(const CmData *cm, uint16_t queue, const BdAddr *addr, uint32_t handle);
// Search records of the address forget that they hold its ACL.
void cmSdcAclLoss(CmData *cm, const BdAddr *addr);
// A search record for the address exists.
bool cmSdcSearchListed(const CmData *cm, const BdAddr *addr);
// The address of the search waiting in sdcSearchInit_s for its link mode.
bool cmSdcRunningSearchAddr(const CmData *cm, BdAddr *addr);
// The link mode allows the search: it opens (or ends when cancelled).
void cmSdcSearchModeReady(CmData *cm);

// Maps an SDP client result to the result of CM_SDC_ATTR_CFM and
// CM_SDC_RFC_SEARCH_IND (0 stays 0).
uint8_t cmSdcMapResult(uint16_t sdcResult);

// Frees every search record and the late answers still pending.
void cmSdcDeinit(CmData *cm);
