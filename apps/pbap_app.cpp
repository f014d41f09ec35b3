// The device-management application: the head unit's own Bluetooth
// identity (name, PIN, auto-connect, on/off), the start-up sequence, the
// factory-test entry and the connection manager's answers to its queries.
// Its task also carries the pair list, the device search and the
// phone-book link (their branches live in their own files).
#include "apps/pbap_app.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/hfp_inst.h"
#include "apps/pbap_dispatch.h"
#include "apps/pbap_inst.h"
#include "apps/pbap_pairlist.h"
#include "apps/pin_settings.h"
#include "apps/app_addr_words.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "core/text_utils.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "platform/hu_root.h"
#include "profiles/pac_prim.h"
#include "profiles/sd_prim.h"

// Keeps the head unit's identity in one PbapInst, which StkPbapInit fills from the configuration
// and publishes under s_instLock. StkPbapHandler takes one message per call and routes it by class
// to the connection-manager, phone-book or search branch. The PIN, name and auto-connect getters
// read the instance and fall back to the stored values without one; the setters change the
// instance and then the configuration, which is accessed with the lock released. Requests to the
// connection manager only get posted, and their answers return through the handler.
// send_init_state sends the start-up reports once and raises g_bBtInitFlag, before which no local
// name is given out.
uint16_t pbapAppQueue = 0xFFFF;
std::atomic<PbapInst *> g_PbapInst{nullptr};

namespace {

constexpr int AUTO_CONNECT_DEFAULT = 1;
constexpr int AUTO_CONNECT_FIRST_DELAY_S = 3;
constexpr unsigned A2DP_DISCONNECT_WAIT_MS = 1000;
constexpr unsigned STREAMING_WAIT_MS = 2000;
// Size of the buffer for a stored PIN; what the instance keeps of it is cut further, to
// PBAP_PIN_SIZE - 1 characters.
constexpr int CONFIG_PIN_SIZE = 20;
// Marks a damaged name: StkPbapInit replaces a stored name containing it, and pbap_setLocalName
// refuses a new one.
constexpr const char *NAME_ERROR_MARK = "ERR(";

// Guards the instance's fields and its removal. Code that uses the instance after letting go of
// the lock must not overlap StkPbapDeinit, which frees it.
std::mutex s_instLock;

// Process globals that outlive the instance (under s_instLock).
char s_defaultName[LOCAL_NAME_MAX + 1];
char s_configuredPin[CONFIG_PIN_SIZE];
// Stands in for the instance's setting as the old value in pbap_setAutoConnect when there is no
// instance.
int s_autoConnectDefault = AUTO_CONNECT_DEFAULT;

// The pointer getters hand out per-thread copies, so a caller's text never
// changes under it.
thread_local char t_pinBuf[PBAP_PIN_SIZE + 1];
thread_local char t_nameBuf[LOCAL_NAME_MAX + 1];

void real_sleep(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
std::atomic<PbapSleepFn> s_sleep{real_sleep};

void copy_text(char *out, size_t size, const char *text)
{
    // size must be at least 1, since size - 1 would wrap at 0. With size 16, a text of 20
    // characters is cut to 15 and the terminator goes into out[15].
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

void default_name_locked(char *out, size_t size)
{
    // The caller holds s_instLock. s_defaultName is empty until StkPbapInit has run, and the
    // built-in name serves until then.
    copy_text(out, size, s_defaultName[0] ? s_defaultName : ind_table[IND_DEFAULT_NAME]);
}

void post_cm(void *prim)
{
    sched_post_message(cmQueue, CM_PRIM, prim);
}

// Without an instance the PIN is the stored one (cut to 15 characters, as
// the task init takes it), else the built-in default.
void stored_pin(char *out, size_t size)
{
    char pin[CONFIG_PIN_SIZE] = {};
    // An empty stored PIN counts as none, just like a failed read.
    if (dovra_read_configure(CONFIG_ITEM_PIN, pin, sizeof pin) != CONFIG_OK || pin[0] == 0) {
        char def[PIN_DEFAULT_MAX + 1];
        pin_setting_default(def);
        copy_text(out, size, def);
        memset(def, 0, sizeof def);
    } else {
        // A larger buffer is treated as PBAP_PIN_SIZE bytes, so the caller gets the same cut text
        // that the instance would hold.
        copy_text(out, size < (size_t)PBAP_PIN_SIZE ? size : (size_t)PBAP_PIN_SIZE, pin);
    }
    memset(pin, 0, sizeof pin);
}

void stored_name(char *out, size_t size)
{
    char name[LOCAL_NAME_MAX + 1] = {};
    if (dovra_read_configure(CONFIG_ITEM_LOCAL_NAME, name, sizeof name) == CONFIG_OK && name[0]) {
        copy_text(out, size, name);
        return;
    }
    // Taken only for s_defaultName; the configuration read above runs without the lock.
    PbapGuard g(s_instLock);
    default_name_locked(out, size);
}

void on_local_addr_cfm(const CmReadLocalBdAddrCfm *cfm)
{
    BdAddr *local = get_local_addr();
    // An all-zero address is a failed read: it answers the probe but is no address.
    if (local && !deviceAddrIsZero(&cfm->addr) && !deviceAddrEqual(local, &cfm->addr)) {
        *local = cfm->addr;
        // Reported only when the address differs from the known one, so the watchdog's repeated
        // reads do not repeat the report.
        send_local_addr();
    }
    // Any answer to the address read shows that the stack still responds, so both watchdog counts
    // start again from zero. Relaxed order is enough because the counts publish no other data.
    int probes = watchdog_probe_count.load(std::memory_order_relaxed);
    if (probes != 0) {
        DLOGD("watchdog success (%d)(%d)", probes, watchdog_connecting_count.load(std::memory_order_relaxed));
        watchdog_probe_count.store(0, std::memory_order_relaxed);
        watchdog_connecting_count.store(0, std::memory_order_relaxed);
    }
}

void handle_cm_prim(void *payload)
{
    PrimType type = *static_cast<const PrimType *>(payload);
    switch (type) {
    case CM_READ_REMOTE_NAME_CFM: {
        auto *cfm = static_cast<const CmReadRemoteNameCfm *>(payload);
        char name[CM_NAME_MAX + 1];
        copy_text(name, sizeof name, cfm->name);
        // The name goes to the pair-list entry of that address and also becomes the name of the
        // connected hands-free device.
        pbap_pairListRename(&cfm->addr, name);
        setCurConnectedHfpRemoteName(name);
        break;
    }
    case CM_READ_LOCAL_BD_ADDR_CFM:
        on_local_addr_cfm(static_cast<const CmReadLocalBdAddrCfm *>(payload));
        break;
    // These confirms need no action, and their results are not looked at.
    case CM_CHANGE_LOCAL_NAME_CFM:
    case CM_SWITCH_ROLE_CFM:
    case CM_WRITE_CLASS_OF_DEVICE_CFM:
    case CM_WRITE_SCAN_ENABLE_CFM:
        break;
    default:
        DLOGE("%s unknown pbap CM_PRIM %x", "StkPbapHandler", type);
        break;
    }
    // Released in two steps: first what the message owns, then the message block. The caller must
    // not touch the payload afterwards.
    cmFreeUpstreamPrim(CM_PRIM, payload);
    pfree(payload);
}

// Releases a message nobody will handle, by the rule of its class; StkPbapDeinit uses it for the
// queue and StkPbapHandler for messages without an instance.
void free_message(MsgClass cls, void *payload)
{
    if (!payload)
        return;
    if (cls == PAC_PRIM) {
        pacFreeUpstreamContents(payload);
        pfree(payload);
    } else if (cls == SD_PRIM) {
        sdFreePrim(payload);
    } else if (cls == CM_PRIM) {
        cmFreeUpstreamPrim(cls, payload);
        pfree(payload);
    } else {
        pfree(payload);
    }
}

} // namespace

std::mutex &pbap_inst_lock()
{
    // The mutex is not recursive: code holding it must not call the getters and setters here that
    // lock it themselves.
    return s_instLock;
}

void pbap_set_sleep(PbapSleepFn fn)
{
    // Null restores the real sleep. The replacement takes over the waits in bluetooth_deactive.
    s_sleep.store(fn ? fn : real_sleep);
}

// ---- task ------------------------------------------------------------------

void StkPbapInit(void **instp)
{
    auto *inst = static_cast<PbapInst *>(sched_zalloc(sizeof(PbapInst)));
    inst->queue = pbapAppQueue;
    inst->active = 1;

    int pairCount = 0;
    // A failed read and a negative count both become 0, because the instance keeps the count
    // unsigned.
    if (dovra_read_configure(CONFIG_ITEM_PAIR_COUNT, &pairCount, sizeof pairCount) != CONFIG_OK || pairCount < 0)
        pairCount = 0;
    int autoOn = AUTO_CONNECT_DEFAULT;
    if (dovra_read_configure(CONFIG_ITEM_AUTOCONNECT, &autoOn, sizeof autoOn) != CONFIG_OK)
        autoOn = AUTO_CONNECT_DEFAULT;
    char pin[CONFIG_PIN_SIZE] = {};
    if (dovra_read_configure(CONFIG_ITEM_PIN, pin, sizeof pin) != CONFIG_OK || pin[0] == 0) {
        char def[PIN_DEFAULT_MAX + 1];
        pin_setting_default(def);
        copy_text(pin, sizeof pin, def);
        memset(def, 0, sizeof def);
    }
    char name[LOCAL_NAME_MAX + 1] = {};
    const char *builtInName = ind_table[IND_DEFAULT_NAME];
    bool rewriteName = false;
    // A missing name is replaced in memory only. A name holding the error mark is also rewritten
    // in the configuration, so the next start finds a good one.
    if (dovra_read_configure(CONFIG_ITEM_LOCAL_NAME, name, sizeof name) != CONFIG_OK) {
        if (builtInName && builtInName[0])
            copy_text(name, sizeof name, builtInName);
    } else if (strstr(name, NAME_ERROR_MARK)) {
        copy_text(name, sizeof name, builtInName ? builtInName : "");
        rewriteName = true;
    }
    if (rewriteName)
        dovra_write_configure(CONFIG_ITEM_LOCAL_NAME, name, (int)strlen(name));

    // The configuration buffer can hold 19 characters, more than the instance keeps, so the length
    // is cut to PBAP_PIN_SIZE - 1. The zeroed instance supplies the terminator after the copied
    // bytes.
    size_t pinLength = strlen(pin);
    if (pinLength >= PBAP_PIN_SIZE)
        pinLength = PBAP_PIN_SIZE - 1;
    {
        PbapGuard g(s_instLock);
        s_autoConnectDefault = autoOn;
        memcpy(s_configuredPin, pin, sizeof s_configuredPin);
        copy_text(s_defaultName, sizeof s_defaultName, name);
        inst->pinLength = (uint8_t)pinLength;
        memcpy(inst->pin, pin, pinLength);
        // The OBEX password starts out as the PIN, but has its own length so that it can be
        // dropped separately.
        inst->obexPasswordLength = (uint8_t)pinLength;
        memcpy(inst->obexPassword, pin, pinLength);
        copy_text(inst->localName, sizeof inst->localName, name);
        inst->autoConnect = (uint8_t)autoOn;
        inst->pairCount = (uint32_t)pairCount;
        // Stored after the fields are filled and inside the lock, so that no getter sees a
        // half-built instance.
        g_PbapInst.store(inst);
    }
    memset(pin, 0, sizeof pin);
    if (instp)
        *instp = inst;
    post_cm(cmBuildChangeLocalNameReq(inst->queue, name));
    // The answer arrives in on_local_addr_cfm, which reports the address if it is new.
    post_cm(cmBuildReadLocalBdAddrReq(inst->queue));
}

void StkPbapDeinit(void **instp)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    while (sched_take_message(pbapAppQueue, &cls, &payload))
        free_message(cls, payload);
    PbapInst *inst;
    {
        PbapGuard g(s_instLock);
        // Swapped out under the lock, so a getter still copying from the instance finishes before
        // it is freed, and later ones find null.
        inst = g_PbapInst.exchange(nullptr);
    }
    if (inst) {
        if (inst->objectFile)
            fclose(inst->objectFile);
        // PIN and password are wiped before the memory goes back to the pool.
        memset(inst->pin, 0, sizeof inst->pin);
        memset(inst->obexPassword, 0, sizeof inst->obexPassword);
        pfree(inst);
    }
    if (instp)
        *instp = nullptr;
}

void StkPbapHandler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(pbapAppQueue, &cls, &payload))
        return;
    PbapInst *inst = g_PbapInst.load();
    // After StkPbapDeinit, or for an empty message, there is nothing to dispatch to; free_message
    // accepts a null payload.
    if (!payload || !inst) {
        DLOGE("%s error: class 0x%x without %s\n", __func__, cls, payload ? "instance" : "payload");
        free_message(cls, payload);
        return;
    }
    switch (cls) {
    case CM_PRIM:
        // Frees the message itself, unlike the two branches below, whose payload block is freed
        // here after the handler returns.
        handle_cm_prim(payload);
        break;
    case PAC_PRIM:
        pbap_pac_handler(inst, payload);
        pfree(payload);
        break;
    case SD_PRIM:
        pbap_sd_handler(inst, payload);
        pfree(payload);
        break;
    default:
        DLOGE("%s error: unknown class 0x%x type 0x%x\n", __func__, cls, *static_cast<const PrimType *>(payload));
        pfree(payload);
        break;
    }
}

// ---- PIN -----------------------------------------------------------------

bool pbap_copyPinCode(char *out, size_t size)
{
    if (!out || size == 0)
        return false;
    {
        PbapGuard g(s_instLock);
        PbapInst *inst = g_PbapInst.load();
        // The instance's PIN takes precedence over the stored one. The function returns false only
        // when there is no buffer to fill.
        if (inst) {
            copy_text(out, size, inst->pin);
            return true;
        }
    }
    stored_pin(out, size);
    return true;
}

const char *pbap_getPinCode()
{
    // The returned text stays valid until the same thread calls this again.
    pbap_copyPinCode(t_pinBuf, sizeof t_pinBuf);
    return t_pinBuf;
}

// The PIN is never logged.
int pbap_setPincode(const char *pin, int length)
{
    // The text must really have the stated length: length 6 with a terminator after four
    // characters measures 4 and is refused.
    if (!pin || length < 1 || length >= PIN_CODE_MAX || strnlen(pin, (size_t)length) != (size_t)length) {
        DLOGE("%s error: bad pin length %d\n", __func__, length);
        return -1;
    }
    char copy[PBAP_PIN_SIZE] = {};
    memcpy(copy, pin, (size_t)length);
    {
        PbapGuard g(s_instLock);
        PbapInst *inst = g_PbapInst.load();
        if (inst) {
            // The same PIN is taken again only to restore an OBEX passkey a
            // refused authentication cleared.
            if (inst->pinLength == length && memcmp(inst->pin, copy, (size_t)length) == 0 &&
                inst->obexPasswordLength != 0) {
                DLOGE("%s error: pin unchanged\n", __func__);
                return -1;
            }
            // Cleared first, since the PIN is later read as text and a shorter one would keep the
            // old tail.
            memset(inst->pin, 0, sizeof inst->pin);
            memcpy(inst->pin, copy, (size_t)length);
            inst->pinLength = (uint8_t)length;
            memset(inst->obexPassword, 0, sizeof inst->obexPassword);
            memcpy(inst->obexPassword, copy, (size_t)length);
            // Setting the length makes pbap_obex_password give out a password again after
            // pbap_obex_password_clear.
            inst->obexPasswordLength = (uint8_t)length;
            memset(s_configuredPin, 0, sizeof s_configuredPin);
            memcpy(s_configuredPin, copy, (size_t)length);
        }
    }
    // Written after the lock is released. Without an instance this is the only effect, and the
    // next StkPbapInit picks the PIN up.
    int ok = dovra_write_configure(CONFIG_ITEM_PIN, copy, length);
    memset(copy, 0, sizeof copy);
    return ok == CONFIG_OK ? 1 : -1;
}

int pbap_obex_password(char *out, size_t size)
{
    if (!out || size == 0)
        return 0;
    PbapGuard g(s_instLock);
    PbapInst *inst = g_PbapInst.load();
    // A cleared password and a missing instance look the same to the caller: empty text and length
    // 0.
    if (!inst || inst->obexPasswordLength == 0) {
        out[0] = 0;
        return 0;
    }
    copy_text(out, size, inst->obexPassword);
    return (int)strlen(out);
}

void pbap_obex_password_clear()
{
    // Only the length goes to 0, which stops pbap_obex_password giving the password out and lets
    // pbap_setPincode accept the same PIN again. The bytes stay until they are wiped.
    PbapGuard g(s_instLock);
    if (PbapInst *inst = g_PbapInst.load())
        inst->obexPasswordLength = 0;
}

void pbap_obex_password_wipe()
{
    // Zeroes the bytes but leaves the length, so pbap_obex_password then copies an empty text and
    // returns 0.
    PbapGuard g(s_instLock);
    if (PbapInst *inst = g_PbapInst.load())
        memset(inst->obexPassword, 0, sizeof inst->obexPassword);
}

// ---- local name ----------------------------------------------------------------

bool pbap_copyLocalName(char *out, size_t size)
{
    if (!out || size == 0)
        return false;
    // The acquire pairs with the exchange in send_init_state. Until that has run, the answer is
    // "no name", even if the instance already has one.
    if (!g_bBtInitFlag.load(std::memory_order_acquire)) {
        out[0] = 0;
        return false;
    }
    {
        PbapGuard g(s_instLock);
        PbapInst *inst = g_PbapInst.load();
        if (inst) {
            copy_text(out, size, inst->localName);
            return true;
        }
    }
    stored_name(out, size);
    return true;
}

const char *pbap_getLocalName()
{
    // Null tells the caller that start-up is not finished, as opposed to an empty name.
    if (!pbap_copyLocalName(t_nameBuf, sizeof t_nameBuf))
        return nullptr;
    return t_nameBuf;
}

int pbap_setLocalName(const char *name)
{
    if (!name) {
        DLOGE("%s error: name == NULL\n", __func__);
        return -1;
    }
    // Looking one character past the limit is enough to tell a name of the greatest length from a
    // longer one. strstr runs only once the length check has shown that the text is terminated.
    size_t len = strnlen(name, LOCAL_NAME_MAX + 1);
    if (len == 0 || len > LOCAL_NAME_MAX || strstr(name, NAME_ERROR_MARK)) {
        DLOGE("%s error: bad name(%.*s)\n", __func__, (int)len, name);
        return -1;
    }
    // Stays QUEUE_ID_NONE when there is no instance; the name is then only stored, for the next
    // start to use.
    QueueId queue = QUEUE_ID_NONE;
    {
        PbapGuard g(s_instLock);
        PbapInst *inst = g_PbapInst.load();
        if (inst) {
            if (strcmp(inst->localName, name) == 0) {
                DLOGE("%s error: name unchanged\n", __func__);
                return -1;
            }
            copy_text(inst->localName, sizeof inst->localName, name);
            queue = inst->queue;
        }
    }
    if (dovra_write_configure(CONFIG_ITEM_LOCAL_NAME, name, (int)len) != CONFIG_OK) {
        DLOGE("%s error: name not stored\n", __func__);
        return -1;
    }
    if (queue == QUEUE_ID_NONE)
        return 1;
    post_cm(cmBuildChangeLocalNameReq(queue, name));
    PbapGuard g(s_instLock);
    // Keeps the fallback name in step, as stored_name uses it when there is no instance and no
    // stored name.
    copy_text(s_defaultName, sizeof s_defaultName, name);
    return 1;
}

// ---- auto-connect ----------------------------------------------------------------

// A value the configuration cannot store is refused and the old one kept.
int pbap_setAutoConnect(int on)
{
    int old;
    {
        PbapGuard g(s_instLock);
        PbapInst *inst = g_PbapInst.load();
        // An unchanged value counts as success and saves a configuration write.
        if (inst && inst->autoConnect == (uint8_t)on)
            return 1;
        // Remembered for the rollback below, which runs if the configuration write fails.
        old = inst ? inst->autoConnect : s_autoConnectDefault;
        if (inst)
            inst->autoConnect = (uint8_t)on;
        s_autoConnectDefault = on;
    }
    if (dovra_write_configure(CONFIG_ITEM_AUTOCONNECT, &on, sizeof on) == CONFIG_OK)
        return 1;
    PbapGuard g(s_instLock);
    // The instance is loaded again because the lock was released during the write and it may have
    // gone since.
    if (PbapInst *inst = g_PbapInst.load())
        inst->autoConnect = (uint8_t)old;
    s_autoConnectDefault = old;
    return -1;
}

// Without an instance the stored value holds (the default when none is stored).
int pbap_getAutoConnect()
{
    {
        PbapGuard g(s_instLock);
        if (PbapInst *inst = g_PbapInst.load())
            return inst->autoConnect;
    }
    int on = AUTO_CONNECT_DEFAULT;
    if (dovra_read_configure(CONFIG_ITEM_AUTOCONNECT, &on, sizeof on) != CONFIG_OK)
        on = AUTO_CONNECT_DEFAULT;
    return on;
}

// ---- queries ----------------------------------------------------------------

int pbap_readRemoteName(uint32_t lap, uint32_t uapNap)
{
    PbapInst *inst = g_PbapInst.load();
    BdAddr addr = addr_from_words(lap, uapNap);
    // A zero address names no device, so no request is sent for it.
    if (!inst || deviceAddrIsZero(&addr)) {
        DLOGE("%s error: NULL == g_PbapInst or no address\n", __func__);
        return -1;
    }
    // The name itself comes later as CM_READ_REMOTE_NAME_CFM; 1 means only that the request was
    // posted.
    post_cm(cmBuildReadRemoteNameReq(inst->queue, addr));
    return 1;
}

void pbap_readLocalAddr()
{
    if (PbapInst *inst = g_PbapInst.load())
        post_cm(cmBuildReadLocalBdAddrReq(inst->queue));
}

// ---- Bluetooth on and off ----------------------------------------------------------------

int bluetooth_active()
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst) {
        DLOGE("%s NULL == g_PbapInst\n", __func__);
        return -1;
    }
    bool wasOff;
    {
        PbapGuard g(s_instLock);
        // The old state is read and replaced in one locked step, so of two concurrent calls only
        // one sees the change from off to on.
        wasOff = inst->active == 0;
        inst->active = 1;
    }
    if (wasOff)
        post_cm(cmBuildSetScanModeReq(inst->queue, 0, 0));
    {
        // The lock covers only the delay and is released before hfp_connect_auto is called.
        HfpGuard g(hfp_lock());
        autoConnectDelaySec = AUTO_CONNECT_FIRST_DELAY_S;
    }
    hfp_connect_auto();
    // 1 means that Bluetooth was off before. An already active instance gives -1, although the
    // auto-connect above was still started.
    return wasOff ? 1 : -1;
}

// Blocks its caller while the A2DP and hands-free links start to close.
int bluetooth_deactive()
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst) {
        DLOGE("%s NULL == g_PbapInst\n", __func__);
        return -1;
    }
    {
        // Held only for the check: the waits below can add up to 3 s (1000 + 2000 ms), and holding
        // the lock through them would block every getter.
        PbapGuard g(s_instLock);
        if (inst->active != 1)
            return -1;
    }
    // Waits only if there was an A2DP link to close; the streaming state is looked at after this
    // wait.
    if (a2dp_Disconnect())
        s_sleep.load()(A2DP_DISCONNECT_WAIT_MS);
    if (get_streaming())
        s_sleep.load()(STREAMING_WAIT_MS);
    hfp_disconnect();
    post_cm(cmBuildSetScanModeReq(inst->queue, 1, 1));
    PbapGuard g(s_instLock);
    // Cleared last, so bluetooth_isActive still answers 1 while the links are closing.
    inst->active = 0;
    return 1;
}

int bluetooth_isActive()
{
    PbapGuard g(s_instLock);
    PbapInst *inst = g_PbapInst.load();
    // 1 is on, 0 is off, and -1 means there is no instance.
    return inst ? inst->active : -1;
}

// ---- start-up ----------------------------------------------------------------

void send_init_state()
{
    int mode = get_reboot();
    int autoOn = pbap_getAutoConnect();
    // The choice between switching off, connecting and doing neither is made on each call; only
    // the reports further down are limited to the first.
    if (mode == RUN_MODE_BT_OFF && bluetooth_isActive() == 1)
        bluetooth_deactive();
    else if (autoOn == 1 && mode != RUN_MODE_NO_AUTOCONNECT && mode != RUN_MODE_TEST)
        hfp_connect_auto();
    else
        DLOGD("%s cancel hfp_connect_auto, auto(%d) reboot(%d)", __func__, autoOn, mode);

    // Set once: a second start-up indication finds it set and sends nothing.
    if (g_bBtInitFlag.exchange(1, std::memory_order_acq_rel))
        return;
    // The flag is raised before these reports because pbap_copyLocalName gives out no name until
    // then.
    send_service_state();
    send_cur_device_name();
    send_cur_device_addr();
    send_local_name();
    send_local_addr();
    send_pin_code();
    send_auto_connect_answer();
    send_hf_disconnected();
    send_av_disconnected();
    send_discovery_done();
    if (mode == RUN_MODE_TEST) {
        send_version_date();
        // Looks for a test file in the test run mode only, after all the state reports have gone
        // out.
        entry_test();
    }
}

// Removable-storage places of the factory-test address file, in search order.
static const char *const TEST_FILE_PATHS[] = {
    "/storage/usbdisk0/BTAddr.txt", "/storage/usbdisk1/BTAddr.txt",
    "/storage/usbdisk2/BTAddr.txt", "/storage/usbdisk3/BTAddr.txt",
    "/storage/emulated/0/BTAddr.txt", "/storage/extsd0/BTAddr.txt",
    "/storage/extsd1/BTAddr.txt", "/mnt/usbhost/Storage00/BTAddr.txt",
    "/mnt/usbhost/Storage01/BTAddr.txt", "/mnt/usbhost/Storage02/BTAddr.txt",
    "/storage/usb0/BTAddr.txt", "/storage/usb1/BTAddr.txt",
    "/storage/usb2/BTAddr.txt",
};

int entry_test()
{
    // The test is entered only while no hands-free link is up or being set up.
    if (hf_state != HF_ST_DISCONNECTED) {
        DLOGD("%s hf_state(%d), no test entry\n", __func__, hf_state);
        return 0;
    }
    for (const char *fixed : TEST_FILE_PATHS) {
        // hu_path turns the fixed location into the one to open on this system.
        std::string path = hu_path(fixed);
        // The first file that yields 1 ends the search, so the order of the table decides when
        // several storages carry one.
        if (TestMode_file(path.c_str()) == 1)
            return 1;
    }
    DLOGD("%s no test file found\n", __func__);
    return 0;
}
