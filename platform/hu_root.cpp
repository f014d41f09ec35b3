/*
 * Places fixed system paths below the HU_ROOT folder and creates folders there.
 */
#include "platform/hu_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

std::string hu_root()
{
    // Read on every call: in-process tests move the root between cases.
    const char *r = getenv("HU_ROOT");
    std::string root = (r && *r) ? r : "/";
    // "/" shrinks to an empty string, so joining it with "/dev/hux" adds no second slash.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string hu_path(const char *fixed)
{
    std::string root = hu_root();
    if (!fixed || !*fixed)
        return root.empty() ? "/" : root;
    if (fixed[0] != '/')
        root += '/';
    return root + fixed;
}

int hu_path_buf(char *out, size_t size, const char *fixed)
{
    std::string p = hu_path(fixed);
    if (!out || p.size() + 1 > size)
        return -1;
    memcpy(out, p.c_str(), p.size() + 1);
    return (int)p.size();
}

int hu_mkdirs(const std::string &path, unsigned mode)
{
    if (path.empty())
        return -1;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the leading slash: "/a/b" makes "/a", then "/a/b".
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    // EEXIST is also reported for a plain file, so the final path is checked to be a folder.
    struct stat st;
    return (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}
