// Every fixed path of the system ("/data/hux/...", "/dev/hux", ...) lives
// under one root folder, HU_ROOT (default "/"), so that tests and the
// emulated set-up never touch the real file system.
#pragma once

#include <cstddef>
#include <string>

// The root folder without a trailing slash ("" for "/").
std::string hu_root();

// Resolves an absolute fixed path under the root: "/data/hux/x" -> ROOT + "/data/hux/x".
std::string hu_path(const char *fixed);

// C-style variant for fixed buffers: returns the length written, or -1 when
// the result (with its NUL) does not fit in `size` bytes.
int hu_path_buf(char *out, size_t size, const char *fixed);

// Creates every missing folder of `path` (itself included), like mkdir -p; 0 on success.
int hu_mkdirs(const std::string &path, unsigned mode = 0755);
