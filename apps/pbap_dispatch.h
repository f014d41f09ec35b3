// The device-management task's branches for the phone-book client and the
// search manager. Each handler frees every buffer the message owns; the
// message itself stays with the caller.
#pragma once

struct PbapInst;

// PAC_PRIM: the phone-book download.
void pbap_pac_handler(PbapInst *inst, void *payload);
// SD_PRIM: the device search.
void pbap_sd_handler(PbapInst *inst, void *payload);
