// Car package bytes into UnpackFiles: whatever the records say, nothing is
// written outside the destination folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/android_log.h"
#include "surround/car_package.h"

namespace fs = std::filesystem;

namespace {
std::string gRoot;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_ERROR);
    char tmpl[] = "/tmp/hux-pkgfuzz.XXXXXX";
    gRoot = mkdtemp(tmpl);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string pkg = gRoot + "/in/car.pkg", dest = gRoot + "/in/dest/";
    fs::remove_all(gRoot + "/in");
    fs::create_directories(dest);
    FILE *f = fopen(pkg.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    const int r = UnpackFiles(pkg.c_str(), dest.c_str());
    if (r != 1 && r != -4)
        abort();
    // Only the package and the destination may lie in the folder, and
    // nothing at all beside it.
    for (const fs::directory_entry &e : fs::directory_iterator(gRoot + "/in"))
        if (e.path().filename() != "car.pkg" && e.path().filename() != "dest")
            abort();
    for (const fs::directory_entry &e : fs::directory_iterator(gRoot))
        if (e.path().filename() != "in")
            abort();
    return 0;
}
