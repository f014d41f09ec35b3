// Whole writes to a descriptor, shared by the log, the trace file and the
// configuration store.
#pragma once

#include <cstddef>

// Writes all `n` bytes, retrying short writes and interrupted calls: 0, or -1
// on the first error (errno set; part of the bytes may have gone out).
int write_all(int fd, const void *bytes, size_t n);
