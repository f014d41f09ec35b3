/*
 * Reads and rewrites a text file of key=value lines, with nothing cached between calls. Lookup
 * scans the file from the top, while setting copies the other lines to a temporary file and
 * renames it over the old one.
 */
#include "platform/sys_props.h"

#include "platform/hu_root.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kPropFile[] = "/system/build.prop";

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

int plat_property_get(const char *key, char *value, const char *def)
{
    std::string found;
    bool have = false;
    std::ifstream in(hu_path(kPropFile));
    std::string line;
    // The scan runs on after a match, so the last of several equal keys wins; a null key reads
    // nothing and gets the default.
    while (key && std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        if (trim(t.substr(0, eq)) == key) {
            found = trim(t.substr(eq + 1));
            have = true;
        }
    }
    if (!have)
        found = def ? def : "";
    // Leaves room for the terminator: a value of 100 characters is cut to 91, and 91 is returned.
    if (found.size() >= PLAT_PROP_VALUE_MAX)
        found.resize(PLAT_PROP_VALUE_MAX - 1);
    if (value)
        memcpy(value, found.c_str(), found.size() + 1);
    return (int)found.size();
}

int plat_property_set(const char *key, const char *value)
{
    // These characters would split the entry or shift where its key ends.
    if (!key || !*key || strchr(key, '=') || strpbrk(key, "\r\n") || (value && strpbrk(value, "\r\n")))
        return -1;
    std::string path = hu_path(kPropFile);
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            // Drops each earlier entry of the key, so the one appended below is the only one left.
            if (eq != std::string::npos && trim(line.substr(0, eq)) == key)
                continue;
            lines.push_back(line);
        }
    }
    lines.push_back(std::string(key) + "=" + (value ? value : ""));
    std::string dir = path.substr(0, path.rfind('/'));
    if (hu_mkdirs(dir) != 0)
        return -1;
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (auto &l : lines)
            out << l << "\n";
        if (!out)
            return -1;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : -1;
}
