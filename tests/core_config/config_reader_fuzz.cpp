// Arbitrary bytes as bt_conf.ini: the reader never overruns, and what it
// keeps is written back and read again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config_store.h"
#include "fuzz_root.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"

int pbap_getPairListCount()
{
    return 0;
}

int pbap_readRemoteName(uint32_t, uint32_t)
{
    return 0;
}

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    const std::string &d = fuzz_root();
    hu_mkdirs(d + "/data/hux");
    g_path = d + "/data/hux/bt_conf.ini";
    return 0;
}

static std::string slurp()
{
    std::ifstream f(g_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        std::ofstream f(g_path, std::ios::binary | std::ios::trunc);
        f.write((const char *)data, (std::streamsize)size);
    }
    dovra_config_init();
    char buf[CONFIG_VALUE_MAX + 1];
    dovra_config_read(CONFIG_SECTION_CONFIGURE, "a", buf, sizeof buf);
    update_config_file();
    if (slurp().size() > CONFIG_FILE_READ_MAX)
        __builtin_trap();
    // One reload may still drop what the file form cannot hold (a pair list
    // without [CONFIGURE] loads nothing); after that the text is stable.
    dovra_config_init();
    update_config_file();
    std::string second = slurp();
    dovra_config_init();
    update_config_file();
    if (slurp() != second)
        __builtin_trap();
    return 0;
}
