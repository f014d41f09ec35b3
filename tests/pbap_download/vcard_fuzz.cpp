// Input: {setup byte} then parts {16-bit little-endian length, bytes}, the
// last one cut by the input's end. Setup bits 0-2 pick the download type
// (2-7, others 2), bit 3 an Apple phone. A part of length 0 is an object's
// end. Every part goes through handle_data with the photo flag on under a
// temporary root; at the end the download's end resets the decoder. Nothing
// may be read outside its bytes, nothing leaked, and no file may appear
// outside the photo folder.
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "apps/hfp_app.h"
#include "apps/pbap_download.h"
#include "apps/vcard_decode.h"
#include "core/command_handlers.h"
#include "core/indications.h"
#include "fuzz_root.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"

namespace {

// Aborts when anything but the photo folder's plain files is under the root.
void check_root(const std::string &root)
{
    auto only = [](const std::string &dir, const char *name) {
        DIR *d = opendir(dir.c_str());
        if (!d)
            abort();
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != name)
                abort();
        }
        closedir(d);
    };
    only(root, "data");
    only(root + "/data", "hux");
    DIR *d = opendir((root + "/data/hux").c_str());
    if (!d)
        abort();
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st;
        if (lstat((root + "/data/hux/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            abort();
    }
    closedir(d);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hu_mkdirs(fuzz_root() + "/data/hux");
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    hf_state = HF_ST_DISCONNECTED;   // entries are decoded, not written
    photoFlag = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int type = data[0] & 7;
    PbapDownLoadType = type >= DOWN_PHONE ? type : DOWN_PHONE;
    g_phonetype = data[0] & 8 ? PHONE_TYPE_APPLE : 0;
    size_t at = 1;
    while (at < size) {
        size_t n = data[at];
        if (at + 1 < size)
            n |= (size_t)data[at + 1] << 8;
        at += 2;
        if (at > size)
            break;
        if (n > size - at)
            n = size - at;
        if (n == 0)
            vcard_end_object();
        else
            handle_data(data + at, (int)n);
        at += n;
    }
    vcard_reset();
    check_root(fuzz_root());
    return 0;
}
