// Internals of the configuration store shared by its source files: the
// in-memory table and the unlocked operations used under its mutex.
#pragma once

#include "core/config_store.h"

void config_lock();
void config_unlock();

// Under the lock. Same result as dovra_config_read, without logging.
int config_get_locked(int section, const char *key, char *out, int outSize);
// Under the lock: sets or appends an entry without rewriting the file.
// Returns 1 when stored (*changed tells whether the table changed), 0 when
// the key is missing/empty or the table is full.
int config_set_locked(int section, const char *key, const char *value, int *changed);
// Under the lock: rewrites the file from the table. 1 written, 0 failed.
int config_rewrite_locked();

// Log form of a value: secrets are never shown.
const char *config_log_value(const char *key, const char *value);

// Absolute path of the configuration file under the root.
int config_file_path(char *out, int size);

// Forgets the cached profile switches (filled again on first use).
void config_profile_cache_reset();

// Sets several keys of one section under one lock and rewrites the file
// once; 1 when all were stored.
int config_write_many(int section, int count, const char *const *keys, const char *const *values);
