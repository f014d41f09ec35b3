/*
 * Names the temporary beside a rewritten file and deletes one left behind, reporting true only
 * once unlink has succeeded.
 */
#include "surround/stored_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "surround/zarn_log.h"

namespace {

const char kTempSuffix[] = ".tmp";

} // namespace

std::string rewriteTempPath(const std::string &path) { return path + kTempSuffix; }

bool removeRewriteLeftover(const std::string &path)
{
    if (path.empty())
        return false;
    const std::string tmp = rewriteTempPath(path);
    struct stat st;
    // lstat looks at a link itself, so a link fails S_ISREG and stays.
    if (lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (unlink(tmp.c_str()) != 0)
        return false;
    ZLOGI("------removed leftover %s", tmp.c_str());
    return true;
}
