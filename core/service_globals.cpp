/*
 * Holds the state that the service's parts share, behind small accessors. The run mode, A2DP mute
 * and debug bytes live in an anonymous shared mapping that a fork passes on, so parent and child
 * see each other's writes; the other variables become separate copies in each process. The mapping
 * therefore has to be made before the fork. Music mute is kept in both places and changed in both
 * together.
 */
#include "core/service_globals.h"

#include "core/dovra_log.h"

#include <new>

#include <sys/mman.h>
#include <sys/prctl.h>

std::atomic<uint8_t> *shared_state_page = nullptr;

char g_uartPath[UART_PATH_SIZE] = UART_DEFAULT_PATH;
uint32_t g_ulbaudRate = BAUD_OPERATING_DEFAULT;
uint32_t g_patchTimerId = 0;

int32_t g_micGainLevel = 1;
int32_t g_spkGainLevel = 1;
float g_micGainFactor = 1.0f;
float g_spkGainFactor = 1.0f;
uint8_t g_aecSwitch = 0;

std::atomic<uint8_t> g_bBtInitFlag{0};
std::atomic<int32_t> watchdog_probe_count{0};
std::atomic<int32_t> watchdog_connecting_count{0};

uint8_t g_musicMute = 0;

static int s_ptmfsFd = -1;
static int s_carplayPtmfsFd = -1;

int shared_state_page_create()
{
    void *p = mmap(nullptr, SHARED_STATE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null, so the pointer is cleared explicitly for the accessors' null test to
    // work.
    if (p == MAP_FAILED) {
        shared_state_page = nullptr;
        return -1;
    }
    // A lock-free atomic byte is a plain byte in memory, so another
    // process's accesses to the page meet the same representation.
    static_assert(std::atomic<uint8_t>::is_always_lock_free && sizeof(std::atomic<uint8_t>) == 1);
    uint8_t *bytes = static_cast<uint8_t *>(p);
    // Constructs an atomic in each raw byte of the mapping before it is used as one.
    for (int i = 0; i < SHARED_STATE_SIZE; i++)
        new (bytes + i) std::atomic<uint8_t>(0);
    shared_state_page = reinterpret_cast<std::atomic<uint8_t> *>(bytes);
    return 0;
}

static int page_get(int idx)
{
    return shared_state_page ? shared_state_page[idx].load(std::memory_order_relaxed) : 0;
}

static void page_set(int idx, int v)
{
    // Only the low 8 bits are kept, so 256 would read back as 0.
    if (shared_state_page)
        shared_state_page[idx].store(static_cast<uint8_t>(v), std::memory_order_relaxed);
}

int get_reboot()
{
    return page_get(SHARED_RUN_MODE);
}

void set_reboot(int mode)
{
    DLOGD("%s %d", __func__, mode);
    page_set(SHARED_RUN_MODE, mode);
}

int get_a2dpmute()
{
    int v = page_get(SHARED_A2DP_MUTE);
    DLOGD("%s %d", __func__, v);
    return v;
}

void set_a2dpmute(int v)
{
    DLOGD("%s %d", __func__, v);
    page_set(SHARED_A2DP_MUTE, v);
}

int get_btdebug()
{
    int v = page_get(SHARED_DEBUG);
    DLOGD("%s %d", __func__, v);
    return v;
}

void set_btdebug(int v)
{
    DLOGD("%s %d", __func__, v);
    page_set(SHARED_DEBUG, v);
}

void set_ptmfs_fd(int fd)
{
    s_ptmfsFd = fd;
}

int get_ptmfs_fd()
{
    return s_ptmfsFd;
}

void set_carplay_ptmfs_fd(int fd)
{
    s_carplayPtmfsFd = fd;
}

int get_carplay_ptmfs_fd()
{
    return s_carplayPtmfsFd;
}

int get_music_mute()
{
    return g_musicMute;
}

void set_music_mute()
{
    // socket_audio_play reads the process's own flag through get_music_mute; the shared byte makes
    // the mute visible to other processes.
    g_musicMute = 1;
    set_a2dpmute(1);
}

void clear_music_mute()
{
    g_musicMute = 0;
    set_a2dpmute(0);
}

int get_security_mode()
{
    return 4;
}

void set_thread_name(const char *name)
{
    // Names the calling thread, so each thread calls it for itself. Linux keeps 15 characters:
    // "spp_socket_thread" becomes "spp_socket_thre".
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

BdAddr g_localAddr = {0, 0, 0};
BdAddr g_curAddr = {0, 0, 0};

BdAddr *get_local_addr()
{
    return &g_localAddr;
}

void set_cur_addr(uint32_t lap, uint32_t uapNap)
{
    // A word of 0x12340056 gives UAP 0x56 and NAP 0x1234; bits 8-15 are dropped.
    g_curAddr.lap = lap;
    g_curAddr.uap = static_cast<uint8_t>(uapNap);
    g_curAddr.nap = static_cast<uint16_t>(uapNap >> 16);
}

BdAddr *get_cur_addr(BdAddr *out)
{
    if (!out)
        return nullptr;
    *out = g_curAddr;
    return out;
}

void clear_cur_addr()
{
    g_curAddr = BdAddr{0, 0, 0};
}
