/*
 * Keeps a card's mixer controls in memory, loaded from a text file at open. A control is looked up
 * by id and then read or set by value index. Each successful set writes all controls back to the
 * file, so memory and file agree after it.
 */
#include "platform/tinymix.h"

#include "platform/audio_sim.h"
#include "platform/fd_io.h"
#include "platform/hu_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxControls = 1024;
constexpr size_t kMaxValues = 16;
constexpr size_t kMaxLine = 512;

} // namespace

// The owner pointer lets a set on one control save the whole mixer. Pointers handed out by
// mixer_get_ctl point into the owner's vector, which stops growing once mixer_open returns, and
// they die with mixer_close.
struct mixer_ctl {
    struct mixer *owner;
    unsigned id;
    bool readOnly;
    std::vector<int> values;
};

struct mixer {
    std::string path;
    std::vector<mixer_ctl> ctls;
};

namespace {

bool parse_int(const std::string &w, long lo, long hi, long *out)
{
    if (w.empty())
        return false;
    char *end = nullptr;
    // strtol sets errno only on failure, so an old value would look like an overflow.
    errno = 0;
    long v = strtol(w.c_str(), &end, 10);
    if (*end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_line(const std::string &line, mixer_ctl *ctl)
{
    std::istringstream in(line);
    std::string w;
    long v;
    if (!(in >> w) || !parse_int(w, 0, 0xFFFFFF, &v))
        return false;
    ctl->id = (unsigned)v;
    ctl->readOnly = false;
    while (in >> w) {
        // The mark counts once and only ahead of the first value: "7 ro 3 4" is control 7,
        // read-only, with values 3 and 4, but "7 3 ro" is malformed.
        if (w == "ro" && ctl->values.empty() && !ctl->readOnly) {
            ctl->readOnly = true;
            continue;
        }
        if (ctl->values.size() >= kMaxValues || !parse_int(w, -0x7FFFFFFFL, 0x7FFFFFFFL, &v))
            return false;
        ctl->values.push_back((int)v);
    }
    return !ctl->values.empty();
}

// Rewrites the whole file so that a reader never sees half of it.
int save(const mixer *m)
{
    std::string text;
    for (const mixer_ctl &c : m->ctls) {
        text += std::to_string(c.id);
        if (c.readOnly)
            text += " ro";
        for (int v : c.values)
            text += " " + std::to_string(v);
        text += "\n";
    }
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces it in one step.
    std::string tmp = m->path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, text.data(), text.size()) == 0 && fsync(fd) == 0;
    // close and unlink may overwrite errno, so the first failure's code is kept for the caller.
    int saved = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), m->path.c_str()) != 0) {
        if (ok)
            saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

} // namespace

struct mixer *mixer_open(unsigned int card)
{
    if (card != 0) {
        errno = ENOENT;
        return nullptr;
    }
    std::string path = hu_path(plat_audio::kDir) + "/mixer_card0.txt";
    std::ifstream in(path);
    if (!in) {
        errno = ENOENT;
        return nullptr;
    }
    mixer *m = new mixer;
    m->path = path;
    std::string line;
    while (std::getline(in, line)) {
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#')
            continue;
        // The mixer lives on the heap and does not move, so the owner pointer stays good when the
        // control is copied into the vector.
        mixer_ctl c{m, 0, false, {}};
        if (line.size() > kMaxLine || m->ctls.size() >= kMaxControls || !parse_line(line, &c)) {
            delete m;
            errno = EINVAL;
            return nullptr;
        }
        m->ctls.push_back(c);
    }
    return m;
}

void mixer_close(struct mixer *mixer) { delete mixer; }

struct mixer_ctl *mixer_get_ctl(struct mixer *mixer, unsigned int id)
{
    if (!mixer)
        return nullptr;
    // With duplicate ids the first line in the file wins.
    for (mixer_ctl &c : mixer->ctls)
        if (c.id == id)
            return &c;
    return nullptr;
}

unsigned int mixer_ctl_get_num_values(const struct mixer_ctl *ctl) { return ctl ? (unsigned)ctl->values.size() : 0; }

int mixer_ctl_set_value(struct mixer_ctl *ctl, unsigned int index, int value)
{
    if (!ctl || index >= ctl->values.size()) {
        errno = EINVAL;
        return -1;
    }
    if (ctl->readOnly) {
        errno = EPERM;
        return -1;
    }
    // A failed save puts the old value back, so memory does not run ahead of the file.
    int old = ctl->values[index];
    ctl->values[index] = value;
    if (save(ctl->owner) != 0) {
        ctl->values[index] = old;
        return -1;
    }
    return 0;
}

int mixer_ctl_get_value(const struct mixer_ctl *ctl, unsigned int index)
{
    if (!ctl || index >= ctl->values.size())
        return -EINVAL;
    return ctl->values[index];
}
