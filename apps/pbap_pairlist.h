// The pair list's operations inside the device-management application
// (besides those of apps/pbap_app.h that the core calls).
#pragma once

#include "stack/common/bd_addr.h"

// Adds the device (or, for an OBD adapter, replaces the listed one in
// place); nothing without an instance or address.
void pbap_addPairList(const BdAddr *addr, const char *name, int obd);
// 1 when the address is listed, 0 otherwise or without an instance.
int curAddrIsPair(const BdAddr *addr);
// A remote name read back: a listed device whose stored name does not
// contain it is renamed.
void pbap_pairListRename(const BdAddr *addr, const char *name);
