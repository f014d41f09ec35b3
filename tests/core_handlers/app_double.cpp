// The applications' symbols for tests that link everything but the apps layer.
#include "app_double.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "apps/a2dp_app.h"
#include "apps/app_addr_words.h"
#include "apps/audio_app.h"
#include "apps/hfp_app.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "apps/spp_app.h"

// Replaces the application layer with functions that do no work of their own. Most actions append
// their name and arguments as text to one shared list, and most queries answer from g_appRet,
// which a test fills in beforehand. The test then compares the list, as a vector or joined into
// one string, with the calls it expects. The mutex guards the list; the query functions read
// g_appRet without it, so set the answers before the code under test starts. Call app_double_reset
// between cases, or calls and answers carry over.
AppDoubleReturns g_appRet;

static std::mutex s_lock;
static std::vector<std::string> s_calls;

// Resets the list and the answers only. The other globals defined below, such as sc_obd_pair_flag
// or song_info, keep their values, so a test that changes one has to restore it.
void app_double_reset()
{
    std::lock_guard<std::mutex> l(s_lock);
    s_calls.clear();
    g_appRet = AppDoubleReturns();
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<std::string> app_calls()
{
    std::lock_guard<std::mutex> l(s_lock);
    return s_calls;
}

std::string app_calls_joined()
{
    std::string out;
    // app_calls takes the lock and releases it before the loop runs. Holding s_lock here as well
    // would lock a non-recursive mutex twice. Two calls come out as "a2dp_Play;a2dp_Next".
    for (const std::string &c : app_calls()) {
        if (!out.empty())
            out += ";";
        out += c;
    }
    return out;
}

void app_record(const std::string &call)
{
    std::lock_guard<std::mutex> l(s_lock);
    s_calls.push_back(call);
}

static std::string addr_text(const BdAddr &a)
{
    // Fixed widths of 4, 2 and 6 digits give twelve characters plus the terminator. Nap 0x1A2B,
    // uap 0x3C and lap 0x4D5E6F read "1A2B3C4D5E6F".
    char buf[16];
    snprintf(buf, sizeof buf, "%04X%02X%06X", (unsigned)a.nap, (unsigned)a.uap, (unsigned)a.lap);
    return buf;
}

static std::string words_text(uint32_t lap, uint32_t uapNap)
{
    // Goes through BdAddr, so a call that passes two words logs an address in the same form as one
    // that passes the record.
    return addr_text(addr_from_words(lap, uapNap));
}

// Control characters shown as escapes so that call logs stay one line.
static std::string shown(const char *s)
{
    std::string out;
    // A null pointer gives an empty string, so the log cannot tell null from "".
    for (; s && *s; s++) {
        if (*s == '\r')
            out += "\\r";
        else if (*s == '\n')
            out += "\\n";
        else
            out += *s;
    }
    return out;
}

static std::string hex(const uint8_t *d, int n)
{
    std::string out;
    // Two digits and the terminator for one byte.
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X", d[i]);
        out += b;
    }
    return out;
}

#define REC(...) app_record(__VA_ARGS__)

// ---- hands-free
uint16_t hfpAppQueue = 0xFFFF;
// Stays null unless a test sets it, as the task that would own an instance is not run.
std::atomic<HfpAppInst *> g_instData_hfp{nullptr};
std::atomic<uint8_t> hfpConnectPending{0};
std::atomic<uint8_t> hfp_connect_reported[2] = {0, 0};
int g_phonetype = 0;

// The task never runs in these tests.
void StkHfpInit(void **) {}
void StkHfpDeinit(void **) {}
void StkHfpHandler(void **) {}

// Reports a started connection each time, but changes no state: hfp_IsConnected keeps answering
// from g_appRet.
int hfp_connect(uint32_t lap, uint32_t uapNap, int newConnection)
{
    REC("hfp_connect(" + words_text(lap, uapNap) + "," + std::to_string(newConnection) + ")");
    return HFP_CONNECT_STARTED;
}
void hfp_connect_last() { REC("hfp_connect_last"); }
void hfp_disconnect() { REC("hfp_disconnect"); }
int hfp_IsConnected() { return g_appRet.hfpConnected; }
// Shares its field with hfp_IsConnected, so a test cannot make the two disagree.
int getHfpConnect_state() { return g_appRet.hfpConnected; }
int getHfpAudio_state() { return HFP_AUDIO_OFF; }
int getHfpTalking_state() { return g_appRet.hfpTalking; }
int hfp_IsAutoAnswer() { return g_appRet.autoAnswer; }
// The request is logged even when g_appRet tells it to fail, so a test can check both the call and
// how its result is handled.
int hfp_SetAutoAnswer(int seconds)
{
    REC("hfp_SetAutoAnswer(" + std::to_string(seconds) + ")");
    return g_appRet.setAutoAnswer;
}
void hfp_Dail(const char *number, int length)
{
    // The length is logged beside the text, so a count that does not fit the number shows up in
    // the comparison.
    REC("hfp_Dail(" + shown(number) + "," + std::to_string(length) + ")");
}
void hfp_ReDail() { REC("hfp_ReDail"); }
void hfp_AcceptIncoming() { REC("hfp_AcceptIncoming"); }
void hfp_HangUp() { REC("hfp_HangUp"); }
void hfp_HangUpWait() { REC("hfp_HangUpWait"); }
void hfp_HangUpCurAcceptWait() { REC("hfp_HangUpCurAcceptWait"); }
void hfp_HoldCurAcceptWait() { REC("hfp_HoldCurAcceptWait"); }
void hfp_Meeting() { REC("hfp_Meeting"); }
void hfp_Transfer() { REC("hfp_Transfer"); }
void hfp_TransferBack() { REC("hfp_TransferBack"); }
void hfp_TransmitDTMFCode(char code) { REC(std::string("hfp_TransmitDTMFCode(") + code + ")"); }
void cind_sender() { REC("cind_sender"); }
void at_send_cmd(const char *at) { REC("at_send_cmd(" + shown(at) + ")"); }

// ---- pairing
uint16_t scAppQueue = 0xFFFF;
std::atomic<int> sc_obd_pair_flag{0};
void ScAppInit(void **) {}
void ScAppDeinit(void **) {}
void ScAppHandler(void **) {}
void pairBt(BdAddr addr, const char *pin)
{
    // A null PIN is logged as "-", which keeps it apart from an empty one, where nothing follows
    // the comma.
    REC("pairBt(" + addr_text(addr) + "," + (pin ? std::string(pin) : std::string("-")) + ")");
}

// ---- A2DP / AVRCP
uint16_t a2dpAppQueue = 0xFFFF;
SongInfo song_info = {};
PlayStatusInfo play_status_info = {};
// Fixed at 0, whatever a2dpConnect is set to return.
int a2dp_IsConnected() { return 0; }
int get_streaming() { return g_appRet.streaming; }
void avrcp_GetPlayStatus() { REC("avrcp_GetPlayStatus"); }
int a2dp_Connect(BdAddr addr)
{
    REC("a2dp_Connect(" + addr_text(addr) + ")");
    return g_appRet.a2dpConnect;
}
void a2dp_Connect_Last() { REC("a2dp_Connect_Last"); }
int a2dp_Disconnect()
{
    REC("a2dp_Disconnect");
    return g_appRet.a2dpDisconnect;
}
void a2dp_Play() { REC("a2dp_Play"); }
void a2dp_Pause() { REC("a2dp_Pause"); }
void a2dp_Next() { REC("a2dp_Next"); }
void a2dp_Last() { REC("a2dp_Last"); }
void a2dp_GetInfo() { REC("a2dp_GetInfo"); }
void a2dp_MusicBackground() { REC("a2dp_MusicBackground"); }
void a2dp_MusicNormal() { REC("a2dp_MusicNormal"); }
void a2dp_SetMusicVol(int percent) { REC("a2dp_SetMusicVol(" + std::to_string(percent) + ")"); }
void a2dp_KillFilters() { REC("a2dp_KillFilters"); }
void handleAvActivateCfm(uint16_t result) { REC("handleAvActivateCfm(" + std::to_string(result) + ")"); }
// The task never runs in these tests.
void StkA2dpInit(void **) {}
void StkA2dpDeinit(void **) {}
void StkA2dpHandler(void **) {}

// ---- SPP
uint16_t sppAppQueue = 0xFFFF;
void spp_app_init(void **) {}
void spp_app_deinit(void **) {}
void spp_app_handler(void **) {}
BdAddr sppConnectAddr = {};
std::atomic<uint32_t> sppAckFlag{0};
int connect_spp(BdAddr addr)
{
    REC("connect_spp(" + addr_text(addr) + ")");
    return 1;
}
int connect_spp_uuid(BdAddr addr, const uint8_t uuid[SPP_UUID_SIZE])
{
    // Reads SPP_UUID_SIZE bytes; the array size in the parameter is not enforced by the language,
    // so the caller must supply them all.
    REC("connect_spp_uuid(" + addr_text(addr) + "," + hex(uuid, SPP_UUID_SIZE) + ")");
    return 1;
}
int disconnect_spp(int index)
{
    REC("disconnect_spp(" + std::to_string(index) + ")");
    return 1;
}
// Returns 0, unlike the other SPP actions here, which return 1.
int disconnect_lastspp()
{
    REC("disconnect_lastspp");
    return 0;
}
int send_lastspp_data(int length, const uint8_t *data)
{
    // The length drives the hex dump too, so data must hold at least that many bytes. Zero or less
    // logs an empty dump.
    REC("send_lastspp_data(" + std::to_string(length) + "," + hex(data, length) + ")");
    return 1;
}
int send_spp_data(int index, int length, const uint8_t *data)
{
    // The length is not logged on its own; it is half the number of hex digits.
    REC("send_spp_data(" + std::to_string(index) + "," + hex(data, length) + ")");
    return 1;
}
int spp_is_connected() { return g_appRet.sppConnected; }

// ---- device management and phone book
uint16_t pbapAppQueue = 0xFFFF;
void StkPbapInit(void **) {}
void StkPbapDeinit(void **) {}
void StkPbapHandler(void **) {}
std::atomic<uint8_t> g_nDownloadPlace{0};
// Nothing is copied, so the text must stay in place for as long as the caller uses the pointer.
const char *pbap_getLocalName() { return g_appRet.localName; }
int pbap_setLocalName(const char *name)
{
    REC("pbap_setLocalName(" + shown(name) + ")");
    return g_appRet.setLocalName;
}
const char *pbap_getPinCode() { return g_appRet.pinCode; }
int pbap_setPincode(const char *pin, int length)
{
    REC("pbap_setPincode(" + shown(pin) + "," + std::to_string(length) + ")");
    return g_appRet.setPincode;
}
int pbap_getAutoConnect() { return g_appRet.autoConnect; }
int pbap_setAutoConnect(int on)
{
    REC("pbap_setAutoConnect(" + std::to_string(on) + ")");
    return g_appRet.setAutoConnect;
}
void pbap_getPairList() { REC("pbap_getPairList"); }
// Fixed at 0, so callers see an empty pair list.
int pbap_getPairListCount() { return 0; }
int pbap_deletePairIndex(int index)
{
    REC("pbap_deletePairIndex(" + std::to_string(index) + ")");
    return g_appRet.deletePairIndex;
}
int pbap_deletePairAll()
{
    REC("pbap_deletePairAll");
    return g_appRet.deletePairAll;
}
int pbap_readRemoteName(uint32_t lap, uint32_t uapNap)
{
    REC("pbap_readRemoteName(" + words_text(lap, uapNap) + ")");
    return 1;
}
void pbap_readLocalAddr() { REC("pbap_readLocalAddr"); }
void pbap_start(int place) { REC("pbap_start(" + std::to_string(place) + ")"); }
void pbap_download_stop() { REC("pbap_download_stop"); }
int searchStart()
{
    REC("searchStart");
    return 1;
}
int searchStop()
{
    REC("searchStop");
    return 1;
}
// Slots 0 to 8 come from g_appRet; any other slot gives a zeroed address instead of reading
// outside the array. The lookup is not logged.
void get_search_addr(BdAddr *out, int slot)
{
    *out = (slot >= 0 && slot < 9) ? g_appRet.searchAddr[slot] : BdAddr{};
}
void get_search_name(uint32_t lap, uint32_t uapNap, char name[SEARCH_NAME_SIZE])
{
    // The address is ignored, so each device has the same name. snprintf cuts a long one to
    // SEARCH_NAME_SIZE - 1 characters and terminates it.
    snprintf(name, SEARCH_NAME_SIZE, "%s", g_appRet.searchName);
}
// Only logs the request: bluetooth_isActive goes on answering from btActive, which the test has to
// change itself.
int bluetooth_active()
{
    REC("bluetooth_active");
    return 1;
}
int bluetooth_deactive()
{
    REC("bluetooth_deactive");
    return 1;
}
int bluetooth_isActive() { return g_appRet.btActive; }
void send_init_state() { REC("send_init_state"); }
int entry_test()
{
    REC("entry_test");
    return g_appRet.entryTest;
}

// ---- audio
void start_binder_thread_pool() { REC("start_binder_thread_pool"); }
int mixerSetValue(void *mixer, int id, int value)
{
    // The mixer pointer is left out, since its value can differ from run to run and would spoil an
    // exact comparison.
    REC("mixerSetValue(" + std::to_string(id) + "," + std::to_string(value) + ")");
    return 0;
}
