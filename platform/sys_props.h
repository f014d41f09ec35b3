// Stand-in for Android system properties: key=value lines of the file
// "/system/build.prop" under the root, read on every call.
#pragma once

#include <cstddef>

#define PLAT_PROP_VALUE_MAX 92

// Copies the value of `key` (or `def` when absent) into `value`
// (PLAT_PROP_VALUE_MAX bytes) and returns its length.
int plat_property_get(const char *key, char *value, const char *def);

// Sets `key` in the property file (tests and tools; the service only reads).
int plat_property_set(const char *key, const char *value);
