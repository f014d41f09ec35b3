/*
 * Imitates a media player without producing sound: each operation takes the player's lock, checks
 * its arguments or the current state, and logs the outcome as one text line. The accepted order is
 * reset, setDataSource, prepare, start; stop is taken once prepared, and prepare is taken again
 * after stop. A refused call leaves the state as it was but is still logged. Trouble writing the
 * log does not alter the status handed back.
 */
#include "platform/media_player.h"

#include "platform/fd_io.h"
#include "platform/hu_root.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace plat_audio;

namespace {

std::atomic<uint64_t (*)()> g_clock{nullptr};

// The pointer is loaded once, so the one tested is the one called even if the setter runs in
// between.
uint64_t event_now_us()
{
    if (uint64_t (*fn)() = g_clock.load())
        return fn();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are widened before the arithmetic: 2 s and 500000 ns give 2000500.
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// One event line; the caller holds the player's lock, so lines of one player
// keep their order.
int event(int status, const char *call, const char *fmt = nullptr, ...) __attribute__((format(printf, 3, 4)));

int event(int status, const char *call, const char *fmt, ...)
{
    char args[160] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(args, sizeof args, fmt, ap);
        va_end(ap);
    }
    char line[256];
    int n = snprintf(line, sizeof line, "%" PRIu64 " %s%s%s -> %d\n", event_now_us(), call, *args ? " " : "", args,
                     status);
    if (n < 0)
        return status;
    // snprintf returns the length it wanted, not what it stored; a result of 300 is cut to 255 so
    // the write stays inside the buffer.
    if ((size_t)n >= sizeof line)
        n = (int)sizeof line - 1;
    std::string dir = hu_path(kDir);
    if (hu_mkdirs(dir) == 0) {
        int fd = open((dir + "/player.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, line, (size_t)n);
            close(fd);
        }
    }
    return status;
}

} // namespace

void plat_media_player_set_clock(uint64_t (*nowUs)()) { g_clock.store(nowUs); }

std::shared_ptr<PlatMediaPlayer> PlatMediaPlayer::create(const PlatAttribution &attribution)
{
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<PlatMediaPlayer>(new PlatMediaPlayer());
}

int PlatMediaPlayer::reset()
{
    std::lock_guard<std::mutex> g(lock_);
    state_ = State::Idle;
    return event(STATUS_OK, "reset");
}

int PlatMediaPlayer::setAudioStreamType(int streamType)
{
    std::lock_guard<std::mutex> g(lock_);
    int st = streamType < 0 || streamType > 12 ? STATUS_BAD_VALUE : STATUS_OK;
    return event(st, "setAudioStreamType", "%d", streamType);
}

int PlatMediaPlayer::setVolume(float left, float right)
{
    std::lock_guard<std::mutex> g(lock_);
    // Written as positive range tests so that NaN, which fails every comparison, is refused.
    int st = left >= 0.0f && left <= 1.0f && right >= 0.0f && right <= 1.0f ? STATUS_OK : STATUS_BAD_VALUE;
    return event(st, "setVolume", "%.9g %.9g", (double)left, (double)right);
}

int PlatMediaPlayer::setDataSource(int fd, int64_t offset, int64_t length)
{
    std::lock_guard<std::mutex> g(lock_);
    struct stat sb;
    int st = STATUS_OK;
    // fstat has to succeed before sb is read, and argument errors win over a wrong state. With a
    // 100-byte file offset 99 passes and 100 does not; a length running past the end is accepted.
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
        st = STATUS_BAD_VALUE;
    else if (offset < 0 || length <= 0 || offset >= sb.st_size)
        st = STATUS_BAD_VALUE;
    else if (state_ != State::Idle)
        st = STATUS_INVALID_OPERATION;
    if (st == STATUS_OK)
        state_ = State::Initialized;
    return event(st, "setDataSource", "%" PRId64 " %" PRId64, offset, length);
}

int PlatMediaPlayer::setLooping(bool loop)
{
    std::lock_guard<std::mutex> g(lock_);
    return event(STATUS_OK, "setLooping", "%d", loop ? 1 : 0);
}

int PlatMediaPlayer::prepare()
{
    std::lock_guard<std::mutex> g(lock_);
    int st = STATUS_INVALID_OPERATION;
    // A stopped player keeps its source, so it can be prepared again without setDataSource.
    if (state_ == State::Initialized || state_ == State::Stopped) {
        state_ = State::Prepared;
        st = STATUS_OK;
    }
    return event(st, "prepare");
}

int PlatMediaPlayer::start()
{
    std::lock_guard<std::mutex> g(lock_);
    int st = STATUS_INVALID_OPERATION;
    // Starting a player that is already started succeeds and changes nothing.
    if (state_ == State::Prepared || state_ == State::Started) {
        state_ = State::Started;
        st = STATUS_OK;
    }
    return event(st, "start");
}

int PlatMediaPlayer::stop()
{
    std::lock_guard<std::mutex> g(lock_);
    int st = STATUS_INVALID_OPERATION;
    if (state_ == State::Prepared || state_ == State::Started || state_ == State::Stopped) {
        state_ = State::Stopped;
        st = STATUS_OK;
    }
    return event(st, "stop");
}
