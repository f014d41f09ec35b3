// A2DP and AVRCP commands.
#include <cstdio>
#include <cstdlib>

#include "apps/a2dp_app.h"
#include "core/command_handlers_int.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"

// Carries out the A2DP and AVRCP commands: connection, playback, mute, volume and status. The
// handlers call the A2DP application or an indication sender and answer OK or ER. The play, pause
// and stop handlers share g_musicStopped, which remembers the last request made here; together
// with get_streaming it decides whether a command still has to go out. A repeated request can
// therefore be answered OK without any call.
void ON_CONNECT_A2DP(const char *arg)
{
    char addrText[CONFIG_PAIR_ADDR_READ];
    BdAddr addr{};
    int why = 0;
    int index = parse_index_digit(arg);
    if (!paired_addr_by_index(index, addrText, &addr, &why)) {
        if (why == 1)
            DLOGE("%s error: get addr by index:%d", __func__, index);
        else if (why == 2)
            DLOGE("%s error: bad addr:%s", __func__, addrText);
        else
            DLOGE("%s error: convert %s to addr", __func__, addrText);
        answer_er();
        return;
    }
    DLOGD("%s index[%d] addr[%s]", __func__, index, addrText);
    // Only a result of exactly 1 counts as success; any other value is answered ER.
    if (a2dp_Connect(addr) == 1)
        answer_ok();
    else
        answer_er();
}

void ON_DISCONNECT_A2DP(const char *arg)
{
    if (a2dp_Disconnect())
        answer_ok();
    else
        answer_er();
}

// Shadowed by "MI" (connect to paired device N); stays for its index.
void ON_CONNECT_LAST_AV_DEVICE(const char *arg)
{
    // The result is not looked at, so OK means that the request was made, not that a device is
    // connected.
    a2dp_Connect_Last();
    answer_ok();
}

void ON_PLAY_PAUSE_MUSIC(const char *arg)
{
    // The flag is tested too because the stream may still be reported as running after a pause.
    // With streaming on and flag 0 the first command pauses and sets 1; the next one plays, even
    // if get_streaming has not changed yet.
    if (get_streaming() && g_musicStopped.load(std::memory_order_relaxed) != 1) {
        a2dp_Pause();
        g_musicStopped.store(1, std::memory_order_relaxed);
    } else {
        a2dp_Play();
        g_musicStopped.store(0, std::memory_order_relaxed);
    }
    answer_ok();
}

void ON_STOP_MUSIC(const char *arg)
{
    // The pause is left out only when nothing streams and the flag is already set. With no stream
    // and flag 0 it is still sent.
    if (get_streaming() || g_musicStopped.load(std::memory_order_relaxed) == 0) {
        a2dp_Pause();
        g_musicStopped.store(1, std::memory_order_relaxed);
    }
    answer_ok();
}

void ON_PAUSE_MUSIC(const char *arg)
{
    ON_STOP_MUSIC(arg);
}

void ON_PLAY_MUSIC(const char *arg)
{
    // Play is left out only when a stream runs and no stop was requested here. A stream still
    // reported after a pause (flag 1) gets the play command.
    if (!(get_streaming() && g_musicStopped.load(std::memory_order_relaxed) == 0)) {
        a2dp_Play();
        g_musicStopped.store(0, std::memory_order_relaxed);
    }
    answer_ok();
}

void ON_NEXT_SOUND(const char *arg)
{
    a2dp_Next();
    answer_ok();
}

void ON_PREV_SOUND(const char *arg)
{
    a2dp_Last();
    answer_ok();
}

// Fast forward and back are not offered.
void ON_FAST_FORWARD(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}

void ON_STOP_FAST_FORWARD(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}

void ON_FAST_BACK(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}

void ON_STOP_FAST_BACK(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}

void ON_INQUIRY_A2DP_STATUS(const char *arg)
{
    send_av_state();
    // The volume is a uint8_t, so three digits and the closing zero are the most this has to hold.
    char vol[8];
    snprintf(vol, sizeof(vol), "%d", g_a2dpVolume);
    send_a2dp_vol(vol);
    answer_ok();
}

void ON_MUSIC_MUTE(const char *arg)
{
    set_music_mute();
    answer_ok();
}

void ON_MUSIC_UNMUTE(const char *arg)
{
    clear_music_mute();
    answer_ok();
}

void ON_MUSIC_BACKGROUND(const char *arg)
{
    a2dp_MusicBackground();
    answer_ok();
}

void ON_MUSIC_NORMAL(const char *arg)
{
    a2dp_MusicNormal();
    answer_ok();
}

void ON_INQUIRY_PLAY_STATUS(const char *arg)
{
    send_play_status();
    answer_ok();
}

void ON_INQUIRY_AVRCP_STATUS(const char *arg)
{
    // OK goes out ahead of the state here, whereas ON_INQUIRY_A2DP_STATUS sends its data first.
    // Keep the order, since a receiver may depend on it.
    answer_ok();
    send_avrcp_state();
}

void ON_INQUIRY_MUSIC_INFO(const char *arg)
{
    answer_ok();
    a2dp_GetInfo();
}

void ON_MUSIC_VOL_SET(const char *arg)
{
    int percent = atoi(arg);
    // This copy is what ON_INQUIRY_A2DP_STATUS reports later.
    g_a2dpVolume = (uint8_t)percent;
    a2dp_SetMusicVol(percent);
    answer_ok();
}
