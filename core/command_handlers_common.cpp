// State of the command handlers and the helpers they share.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "core/command_channel.h"
#include "core/command_handlers_int.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/task_table.h"
#include "core/text_utils.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "platform/hu_root.h"

// Holds the flags and settings the command handlers share, and the helpers they call for answers,
// waits, paired-device lookup, disconnecting, scan mode and photo removal. A handler given a
// device digit passes it through parse_index_digit and then paired_addr_by_index, which takes the
// -1 of a bad digit and reports it as a missing entry. The atomic flags are used with relaxed
// ordering, so they carry only their own value and order no other data. handlers_state_reset
// restores the values but leaves the sleep hook as it is.
std::atomic<uint8_t> g_voiceDialRequested{0};
std::atomic<uint8_t> g_voiceDialActive{0};
std::atomic<TimerId> g_voiceDialTimerId{0};
std::atomic<uint8_t> g_micMute{0};
std::atomic<uint8_t> g_musicStopped{0};
std::atomic<uint8_t> g_btClosed{0};
uint8_t g_a2dpVolume = 100;
int g_phonebook_flag = 0;
int g_dovra_aecdelay = 0;
std::atomic<uint8_t> photoFlag{0};

static void real_sleep(unsigned seconds)
{
    sleep(seconds);
}

static HandlerSleepFn s_sleep = real_sleep;

// Null brings back the real sleep, so s_sleep is never null and handler_sleep can call it without
// a check.
void handlers_set_sleep(HandlerSleepFn fn)
{
    s_sleep = fn ? fn : real_sleep;
}

void handler_sleep(unsigned seconds)
{
    s_sleep(seconds);
}

// The values repeat the initialisers above; a changed default has to be changed in both places.
void handlers_state_reset()
{
    g_voiceDialRequested.store(0, std::memory_order_relaxed);
    g_voiceDialActive.store(0, std::memory_order_relaxed);
    g_voiceDialTimerId.store(0, std::memory_order_relaxed);
    g_micMute.store(0, std::memory_order_relaxed);
    g_musicStopped.store(0, std::memory_order_relaxed);
    g_btClosed.store(0, std::memory_order_relaxed);
    g_a2dpVolume = 100;
    g_phonebook_flag = 0;
    g_dovra_aecdelay = 0;
    photoFlag.store(0, std::memory_order_relaxed);
}

void answer_ok()
{
    send_ind("OK");
}

void answer_er()
{
    send_ind("ER");
}

void handlers_exit_process(const char *who)
{
    DLOGD("%s ExitProcess", who);
    exit(0);
}

// "5" gives 4, while "", "0" and "12" give -1. For an empty text the first test already fails, so
// arg[1] is not read past the end.
int parse_index_digit(const char *arg)
{
    if (arg[0] < '1' || arg[0] > '9' || arg[1] != 0)
        return -1;
    return arg[0] - '1';
}

int paired_addr_by_index(int index, char addrText[CONFIG_PAIR_ADDR_READ], BdAddr *addr, int *why)
{
    char name[CONFIG_PAIR_NAME_READ] = {};
    // Emptied first, so the caller has a valid string to log even when a negative index skips the
    // lookup.
    addrText[0] = 0;
    if (index < 0 || !get_name_addr_by_index(index, addrText, name)) {
        *why = 1;
        return 0;
    }
    if (strlen(addrText) != BD_ADDR_TEXT_LEN) {
        *why = 2;
        return 0;
    }
    if (!str_to_addr(addr, addrText)) {
        *why = 3;
        return 0;
    }
    return 1;
}

// Waits: 1 s for the A2DP disconnect to go out, 2 s more while a stream
// still plays, before hands-free (and with it the ACL) goes down.
void disconnect_a2dp_and_hfp()
{
    int started = a2dp_Disconnect();
    // At 2 or below, hands-free is left alone and there is no wait; above it the caller is held
    // for up to 3 seconds.
    if (hf_state > 2) {
        if (started)
            handler_sleep(1);
        if (get_streaming())
            handler_sleep(2);
        hfp_disconnect();
    }
}

// Connection manager request: scan mode. Its confirmation goes to the
// requester's queue, so the device-management application names its own.
void post_set_scan_mode(uint8_t inquiryScanOff, uint8_t pageScanOff)
{
    sched_post_message(cmQueue, CM_PRIM, cmBuildSetScanModeReq(pbapAppQueue, inquiryScanOff, pageScanOff));
}

static int is_photo_name(const char *name)
{
    static const char SUFFIX[] = ".JPEG";
    size_t len = strlen(name);
    // sizeof counts the closing zero, so slen is 5. The length test must come before the
    // subtraction: "a.JPEG" (6) is compared from its second character, a shorter name would point
    // before its start. The case has to match.
    size_t slen = sizeof(SUFFIX) - 1;
    // A shell glob would not match hidden names either.
    return name[0] != '.' && len > slen && strcmp(name + len - slen, SUFFIX) == 0;
}

void remove_contact_photos()
{
    std::string dirPath = hu_path("/data/hux");
    DIR *dir = opendir(dirPath.c_str());
    if (!dir) {
        DLOGE("%s error: open %s: %s\n", __func__, dirPath.c_str(), strerror(errno));
        return;
    }
    // The descriptor belongs to dir and is closed by closedir, so it must not be closed
    // separately.
    int dfd = dirfd(dir);
    while (struct dirent *de = readdir(dir)) {
        if (!is_photo_name(de->d_name))
            continue;
        struct stat st;
        // A symbolic link is judged as itself, not by its target: unlinkat then removes the link
        // and leaves the target. Directories are skipped.
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (unlinkat(dfd, de->d_name, 0) != 0)
            DLOGE("%s error: remove %s: %s\n", __func__, de->d_name, strerror(errno));
    }
    closedir(dir);
}
