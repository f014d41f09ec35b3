// A fresh temporary HU_ROOT for a fuzz target's whole run, removed when the
// run ends (a crashed run leaves it for the reproduction).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string &fuzz_root()
{
    static std::string root;
    if (root.empty()) {
        char dir[] = "/tmp/hux-fuzz.XXXXXX";
        if (!mkdtemp(dir))
            abort();
        root = dir;
        setenv("HU_ROOT", dir, 1);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
    }
    return root;
}
