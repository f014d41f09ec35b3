/*
 * Gets the data folder ready at start: it makes the folder, clears stale temporaries, then makes
 * sure the configuration file exists. The clearing goes through each name in kRewrittenDataFiles
 * and deletes the directory entries whose names have the form mkstemp would give them. A temporary
 * still being written looks the same as a stale one, so this has to finish before the first
 * rewrite begins.
 */
#include "core/data_folder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dovra_log.h"
#include "core/supervisor.h"
#include "platform/hu_root.h"

namespace {

// The data folder's files that are rewritten by rename. The bond database
// is updated in place and leaves no temporary.
const char *const kRewrittenDataFiles[] = {"bt_conf.ini"};

// ".XXXXXX" takes 8 bytes with its NUL, so this is 6.
constexpr size_t kTempChars = sizeof(REWRITE_TEMP_SUFFIX) - 2; // without the dot and the NUL

// mkstemp's alphabet, spelled out so that no locale widens it.
bool is_temp_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_leftover_name(const char *entry, const char *name, size_t nameLen)
{
    // A full prefix match proves the entry has at least nameLen characters, so entry[nameLen] can
    // be read. "bt_conf.ini.a1B2c3" passes, while "bt_conf.ini.bak" fails on its tail of 3.
    if (strncmp(entry, name, nameLen) != 0 || entry[nameLen] != '.')
        return false;
    const char *tail = entry + nameLen + 1;
    if (strlen(tail) != kTempChars)
        return false;
    for (size_t i = 0; i < kTempChars; i++)
        if (!is_temp_char(tail[i]))
            return false;
    return true;
}

} // namespace

void prepare_data_folder()
{
    std::string dir = hu_path(DATA_DIR);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        hu_mkdirs(dir, 0777);
    // The umask can strip bits from the mode given at creation, so the mode is set again here,
    // also for a folder that already existed.
    chmod(dir.c_str(), 0777);
    remove_data_folder_leftovers();
    std::string conf = hu_path(CONF_FILE);
    if (access(conf.c_str(), F_OK) != 0) {
        int fd = open(conf.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
        if (fd < 0)
            DLOGE("%s error: create %s error\n", "main", conf.c_str());
        else
            close(fd);
    }
    chmod(conf.c_str(), 0666);
}

void remove_data_folder_leftovers()
{
    const std::string dir = hu_path(DATA_DIR);
    for (const char *name : kRewrittenDataFiles)
        remove_rewrite_leftovers(dir.c_str(), name);
}

int remove_rewrite_leftovers(const char *dir, const char *name)
{
    if (!dir || !name || !name[0] || strchr(name, '/'))
        return -1;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        // Once fdopendir succeeds the stream owns dfd and closedir closes it; only a failed
        // fdopendir leaves it to be closed here.
        if (dfd >= 0)
            close(dfd);
        return -1;
    }
    const size_t nameLen = strlen(name);
    int removed = 0;
    while (struct dirent *de = readdir(d)) {
        if (!is_leftover_name(de->d_name, name, nameLen))
            continue;
        struct stat st;
        // Without following links, a symbolic link reports itself as a link and fails S_ISREG, so
        // it stays.
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dfd, de->d_name, 0) != 0) {
            DLOGE("%s error: remove %s/%s: %s\n", __func__, dir, de->d_name, strerror(errno));
            continue;
        }
        DLOGD("%s removed %s/%s", __func__, dir, de->d_name);
        removed++;
    }
    closedir(d);
    return removed;
}
