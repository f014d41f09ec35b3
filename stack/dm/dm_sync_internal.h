// What the files of the synchronous side share among themselves.
#pragma once

#include <cstdint>

#include "stack/dm/dm_sync.h"

#define DM_SYNC_LINK_ESCO 2
#define DM_SYNC_REASON_DEFAULT 0x0D
#define DM_SYNC_NOT_REGISTERED 0x1F

// A new record for an ACL that exists, or a rejected one reused; null when
// none may be had (logged).
DmSyncRecord *dmSyncNew(const BdAddr *addr, uint8_t incoming);
// The record of the address whose link is not up yet.
DmSyncRecord *dmSyncFindSettingUp(const BdAddr *addr);
// One reference dropped; the record is freed at 0.
void dmSyncDrop(DmSyncRecord *sync);
DmSyncRegistration *dmSyncFindRegistration(uint16_t user, uint32_t context);
// Posts to the record's owner (its QueueId and context written in), or
// frees the primitive when there is none.
void dmSyncSendOwner(const DmSyncRecord *sync, void *prim);
// HF_AUDIO_EXT_IND_T to the hands-free application.
void dmSyncAudioInd(uint8_t on, uint16_t handle, uint8_t linkType);
// The offer of a pending incoming record goes to the registration after the
// one that owns it (the first when none does); after the last the
// controller is told no.
void dmSyncOfferNext(DmSyncRecord *sync);
