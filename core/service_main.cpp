/*
 * Brings the service up in one fixed sequence and then gives the thread to the scheduler loop,
 * with a detached watchdog thread beside it. Configuration, commands, sockets and audio gains are
 * set up before the scheduler exists; then the UART is started at the bring-up rate and the
 * operating rate is left in g_ulbaudRate. The patch timer, if it runs out, and the watchdog both
 * end the process with exit(0). The watchdog does so when the stack is not ready in time or when
 * one of its two counters reaches its limit.
 */
#include "core/service_main.h"

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "core/command_channel.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/local_sockets.h"
#include "core/data_folder.h"
#include "core/service_globals.h"
#include "core/supervisor.h"
#include "core/task_table.h"
#include "core/worker_queue.h"
#include "drivers/scheduler/sched.h"
#include "apps/audio_app.h"
#include "transport/uart.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>


namespace {

struct GainFactor {
    int level;
    float factor;
};
// Levels are looked up by value, not by position. One that is not listed gets 1.0, the same as
// level 1.
const GainFactor kMicFactors[] = {{0, 0.8f}, {1, 1.0f}, {2, 1.0f}, {3, 2.2f}};
const GainFactor kSpkFactors[] = {{0, 0.8f}, {1, 1.0f}, {2, 2.4f}, {3, 2.8f}};

float factor_of(const GainFactor *t, size_t n, int level)
{
    for (size_t i = 0; i < n; i++)
        if (t[i].level == level)
            return t[i].factor;
    return 1.0f;
}

[[noreturn]] void watchdog_exit()
{
    DLOGE("%s ExitProcess", "watch_dog_thread");
    exit(0);
}

} // namespace

float mic_gain_factor(int level)
{
    return factor_of(kMicFactors, sizeof(kMicFactors) / sizeof(kMicFactors[0]), level);
}

float spk_gain_factor(int level)
{
    return factor_of(kSpkFactors, sizeof(kSpkFactors) / sizeof(kSpkFactors[0]), level);
}

uint32_t operating_baud_rate(const char *args)
{
    uint32_t baud = BAUD_OPERATING_DEFAULT;
    if (!args) {
        int cfg = 0;
        if (dovra_read_configure(CONFIG_ITEM_BAUDRATE, &cfg, sizeof(cfg)) == CONFIG_OK && cfg > 0)
            baud = static_cast<uint32_t>(cfg);
        return baud;
    }
    // The field may fill all 256 bytes without a NUL, so it is copied into a buffer one byte
    // longer and terminated before it is parsed.
    char text[SERVICE_ARGS_FIELD + 1];
    memcpy(text, args + SERVICE_ARGS_BAUD_OFF, SERVICE_ARGS_FIELD);
    text[SERVICE_ARGS_FIELD] = 0;
    if (text[0]) {
        baud = static_cast<uint32_t>(strtoul(text, nullptr, 10));
        DLOGD("%s Set g_ulbaudRate %ld\n", "dovra_main", static_cast<long>(baud));
    }
    return baud;
}

void patch_timeout_cb(uint16_t, void *)
{
    DLOGE("Because Bt FW is patch error, so reset");
    g_patchTimerId = 0;
    exit(0);
}

void init_state_timer_cb(uint16_t, void *)
{
    send_init_state();
}

// Cycle 5 probes, and cycle 10 probes and also calls cind_sender. A return of 1 makes
// watch_dog_thread exit.
int watchdog_cycle(unsigned n)
{
    avrcp_GetPlayStatus();
    if (n % WATCHDOG_PROBE_EVERY == 0) {
        int connecting = watchdog_connecting_count.load(std::memory_order_relaxed);
        int probesSoFar = watchdog_probe_count.load(std::memory_order_relaxed);
        // The limits are tested before a new probe. If nothing resets the count, cycles 5 to 25
        // raise it to 5 and cycle 30 returns 1.
        if (probesSoFar >= WATCHDOG_PROBE_LIMIT || connecting >= WATCHDOG_CONNECTING_LIMIT) {
            int probes = watchdog_probe_count.exchange(0, std::memory_order_relaxed);
            DLOGE("%s error: Cur Bt Is abort(%d: %d), so reset", "watch_dog_thread", probes, connecting);
            return 1;
        }
        int sco = getHfpAudio_state();
        int a2dp = a2dp_IsConnected();
        int playing = get_streaming();
        int hf = getHfpConnect_state();
        // With call audio, streaming or a hands-free state other than 0 and 1, no probe is sent
        // and none is counted.
        if (sco == 1 || (a2dp && playing) || (hf != 0 && hf != 1)) {
            // State 2 is counted so that it cannot hold off the check for ever: after 19 such
            // cycles without a reset the next one, about 100 seconds in, ends the service.
            if (hf == 2)
                connecting = watchdog_connecting_count.fetch_add(1, std::memory_order_relaxed) + 1;
            DLOGD("%s ################skipflag %d because cur Sco(%d) || playing(%d)(%d) || connectstatus(%d), so "
                  "break check......",
                  "watch_dog_thread", connecting, sco, a2dp, playing, hf);
        } else {
            // fetch_add returns the count before this probe, so the first probe is silent and a
            // line is logged only when earlier ones are still counted.
            int probes = watchdog_probe_count.fetch_add(1, std::memory_order_relaxed);
            if (probes != 0)
                DLOGD("%s ##################Cur BT Read localaddr error(%d)(%d)", "watch_dog_thread", probes,
                      connecting);
            pbap_readLocalAddr();
        }
    }
    if (n % WATCHDOG_CIND_EVERY == 0)
        cind_sender();
    return 0;
}

void *watch_dog_thread(void *)
{
    DLOGD("%s ##################Entry", __func__);
    auto ready = [] { return g_bBtInitFlag.load(std::memory_order_acquire) != 0; };
    // Checks once a second, and the loop ends as soon as the flag is set. The acquire load makes
    // the stack's start-up state visible to this thread.
    for (int left = WATCHDOG_READY_WAIT_S; left > 0 && !ready(); left--) {
        sleep(1);
        DLOGD("%s ##################Cur BT Init Failed, delay check(%d)", __func__, left - 1);
    }
    if (!ready()) {
        DLOGE("%s error: because cur BT Init failed timeout, so exit", __func__);
        watchdog_exit();
    }
    for (unsigned n = 1;; n++) {
        sleep(1);
        if (watchdog_cycle(n))
            watchdog_exit();
    }
    return nullptr;
}

int dovra_main(const char *args)
{
    // A service ended mid-rewrite by its watchdog or a kill leaves its
    // temporary; the next one clears it before its own first write.
    remove_data_folder_leftovers();
    // Comes before the gain, link-mode and baud-rate reads further down.
    dovra_config_init();
    dovra_command_start();
    dovra_phonebook_init_msg();
    dovra_sbc_init_msg();
    dovra_socket_start();

    g_micGainLevel = dovra_read_micgain();
    g_spkGainLevel = dovra_read_spkgain();
    g_aecSwitch = static_cast<uint8_t>(get_noaec());
    g_micGainFactor = mic_gain_factor(g_micGainLevel);
    g_spkGainFactor = spk_gain_factor(g_spkGainLevel);
    DLOGD("#########################AEC(%d) MICGAIN(%d)(%f) SPKGAIN(%d)(%f)", g_aecSwitch, g_micGainLevel,
          static_cast<double>(g_micGainFactor), g_spkGainLevel, static_cast<double>(g_spkGainFactor));

    start_binder_thread_pool();
    sched_set_task_table(dovra_register_tasks);
    if (!init_sched(0)) {
        DLOGE("%s error: init_sched fail\n", __func__);
        // Puts the shared run mode back to 0, so that this failed start does not pass a restart
        // mode on to the next process.
        if (get_reboot() != 0)
            set_reboot(0);
        return -1;
    }

    GetSerialIndex();
    // After a restart the controller may still be running at the operating rate, so the reset is
    // sent at that rate before the port is started at 115200.
    if (get_reboot() != 0) {
        g_ulbaudRate = operating_baud_rate(args);
        UartDrv_sendhci_reset(g_ulbaudRate, g_uartPath);
    }
    GetSerialIndex();
    // The global holds the bring-up rate while the transport starts and the operating rate
    // afterwards.
    g_ulbaudRate = BAUD_BRINGUP;
    hciTransportStart(BAUD_BRINGUP, g_uartPath);
    g_ulbaudRate = operating_baud_rate(args);

    g_patchTimerId = sched_add_timer(PATCH_TIMER_US, patch_timeout_cb, 0, nullptr);

    pthread_t tid;
    // Detached because it is never joined. Without the thread the service still runs, only
    // unwatched.
    if (pthread_create(&tid, nullptr, watch_dog_thread, nullptr) == 0)
        pthread_detach(tid);
    else
        DLOGE("%s error: failed to create watchdog thread", __func__);

    sched();
    return 0;
}
