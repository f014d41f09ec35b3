// The pairing application: the head unit has no pairing dialogue, so this
// task answers every question of the security controller itself (a PIN,
// "yes" to comparisons, just works, authorisation and re-bonding), records
// each bond in the pair list and reports the pairing's progress.
#include "apps/pair_app.h"

#include <cstring>
#include <mutex>

#include "apps/hfp_inst.h"
#include "apps/pbap_app.h"
#include "apps/pbap_inst.h"
#include "apps/pbap_pairlist.h"
#include "apps/pin_settings.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "core/text_utils.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "drivers/scheduler/sched.h"

// Answers the pairing requests that arrive as SC_PRIM messages by posting acceptances to scQueue,
// and turns bond results into pair-list entries and state reports. ScAppInit builds the ScAppInst
// and publishes it in s_inst; ScAppHandler then hands handleScPrim one message per call. Requests
// such as a PIN query leave their device in pairingAddr and pairingName, where on_bond_result
// finds it later. Outgoing pairing starts in pairBt, which cancels an earlier attempt and arms a
// timer whose callback posts the bond request. sc_obd_pair_flag picks the PIN to answer with until
// a bond result clears it.
uint16_t scAppQueue = 0xFFFF;
std::atomic<int> sc_obd_pair_flag{0};

namespace {

constexpr uint32_t SC_OPTIONS = 3;
constexpr unsigned PAIR_DELAY_MS = 1500;
constexpr int CONNECT_WATCHDOG_PAIRING_S = 60;
constexpr uint8_t ACCEPT = 1;

// Carplay pairing states of "P[state][addr]" on the second terminal.
enum {
    // ASKED is sent for PIN and passkey requests only, not for comparisons, just works or
    // authorisation. Each bond result sends DONE or FAILED and then END.
    CARPLAY_PAIR_ASKED = 0,
    CARPLAY_PAIR_DONE = 1,
    CARPLAY_PAIR_FAILED = 2,
    CARPLAY_PAIR_END = 3,
};

// Allocated zeroed by ScAppInit and released by ScAppDeinit. requestedMode holds the configured
// security mode; currentMode follows it again each time the controller confirms a mode with
// success.
struct ScAppInst {
    QueueId queue;
    uint8_t requestedMode;
    uint8_t currentMode;
    char defaultPin[PIN_DEFAULT_MAX + 1];
    // Both OOB buffers are owned by the instance: they are taken over from a confirm message and
    // released on replacement or in ScAppDeinit.
    uint8_t *oobHash;
    uint8_t *oobRand;
};

// Null before ScAppInit finishes and again once ScAppDeinit starts; pairBt and unpairBt refuse to
// work while it is null.
std::atomic<ScAppInst *> s_inst{nullptr};

// The pairing variables: the request side runs on the scheduler, pairBt on
// the command threads; all of them under one leaf lock.
std::mutex s_pairLock;
char pairingName[SC_NAME_SIZE];
BdAddr pairingAddr;
// The device pairBt was asked for, kept apart from pairingAddr, which names the device whose
// request was answered last.
BdAddr pairTargetAddr;
// Holds the built-in OBD PIN unless pairBt supplied another; a result of an OBD pairing puts the
// built-in one back.
char s_obdPin[PIN_OBD_MAX + 1];
TimerId s_pairTimer = TIMER_ID_NONE;
// A callback that fired while its timer was being replaced carries an old
// generation and does nothing.
uint16_t s_pairTimerGen = 0;

void post_sc(void *prim)
{
    sched_post_message(scQueue, SC_PRIM, prim);
}

// The caller must already hold s_pairLock, which is not recursive.
void reset_obd_pin_locked()
{
    pin_setting_obd(s_obdPin);
}

void keep_pairing(const BdAddr &addr, const char *name)
{
    std::lock_guard<std::mutex> g(s_pairLock);
    pairingAddr = addr;
    // The scan stops at SC_NAME_SIZE - 1 characters, which leaves room for the terminator and cuts
    // a longer name.
    size_t n = strnlen(name, SC_NAME_SIZE - 1);
    memcpy(pairingName, name, n);
    pairingName[n] = 0;
}

// A user confirming on the phone must not be cut off by the hands-free
// connect timeout meant for silent phones.
void guard_watchdogs()
{
    hfp_cancel_tid(HFP_SLOT_DISCONNECT_WD);
    // Only a connect watchdog that is already running is replaced by the 60 s one, so a pairing
    // outside a hands-free connect starts no new timeout.
    if (get_hfp_tid(HFP_SLOT_CONNECT_WD)) {
        hfp_cancel_tid(HFP_SLOT_CONNECT_WD);
        hfp_connect_watchdog(CONNECT_WATCHDOG_PAIRING_S);
    }
}

void carplay_pairmode(int state, const BdAddr &addr)
{
    char text[BD_ADDR_TEXT_LEN + 1] = {};
    addr_to_str(text, &addr);
    send_carplay_pairmode(state, text);
}

void on_passkey_ind(ScAppInst *inst, const ScPasskeyInd *ind)
{
    keep_pairing(ind->addr, ind->name);
    // A device pairing on its own initiative is recognised by its name here; one started through
    // pairBt with a PIN has the flag set already.
    if (is_obd_device_name(ind->name))
        sc_obd_pair_flag = 1;
    char pin[SC_PIN_MAX + 1] = {};
    bool obd = sc_obd_pair_flag.load() != 0;
    if (obd) {
        std::lock_guard<std::mutex> g(s_pairLock);
        memcpy(pin, s_obdPin, sizeof pin);
    } else if (!pbap_copyPinCode(pin, sizeof pin) || !pin[0]) {
        // Reached when the head unit's own PIN comes back empty. The rest of pin is zero from its
        // initialiser, so the text stays terminated.
        memcpy(pin, inst->defaultPin, sizeof inst->defaultPin);
    }
    if (obd) {
        char text[BD_ADDR_TEXT_LEN + 1] = {};
        addr_to_str(text, &ind->addr);
        // Stored when the PIN is asked for, before the outcome of the bond is known.
        write_last_obd_addr_to_config(text);
    }
    DLOGD("%s SC_PASSKEY_IND from " BDADDR_FMT " obd(%d)\n", __func__, BDADDR_ARGS(ind->addr), obd ? 1 : 0);
    carplay_pairmode(CARPLAY_PAIR_ASKED, ind->addr);
    // The answer carries the PIN's length without its terminator: a four-digit PIN gives 4.
    size_t len = strlen(pin);
    post_sc(scBuildPasskeyRes(ACCEPT, ind->addr, (uint8_t)len, reinterpret_cast<const uint8_t *>(pin), 1, 0));
    // Wiped so that the PIN does not linger on the stack after the answer is posted.
    memset(pin, 0, sizeof pin);
    guard_watchdogs();
}

void on_bond_result(uint8_t result, const BdAddr &addr, unsigned flag, const char *what)
{
    DLOGD("%s \n%s with result %u received from device: (%04X:%02X:%06X/%u)\n", "handleScPrim", what, result,
          (unsigned)addr.nap, (unsigned)addr.uap, (unsigned)addr.lap, flag);
    BdAddr paired;
    char name[SC_NAME_SIZE];
    {
        // Copied out under the lock and used after it, so the pair-list and reporting calls below
        // never run with s_pairLock held.
        std::lock_guard<std::mutex> g(s_pairLock);
        paired = pairingAddr;
        memcpy(name, pairingName, sizeof name);
    }
    // A bond no request came before names no device of its own: take its address.
    if (deviceAddrIsZero(&paired))
        paired = addr;
    bool obd = sc_obd_pair_flag.load() != 0;
    if (result != SC_RESULT_SUCCESS) {
        send_pair_state(0);
        carplay_pairmode(CARPLAY_PAIR_FAILED, paired);
        carplay_pairmode(CARPLAY_PAIR_END, paired);
    } else {
        // The bond goes into the pair list before success is reported, so a listener that reacts
        // to the report by reading the list finds the device there.
        pbap_addPairList(&paired, name, obd ? 1 : 0);
        send_pair_state(1);
        carplay_pairmode(CARPLAY_PAIR_DONE, paired);
        carplay_pairmode(CARPLAY_PAIR_END, paired);
        g_pairedFlag = '1';
    }
    if (obd) {
        // The flag and a supplied PIN last for one result, good or bad; the next pairing starts
        // from the built-in OBD PIN.
        sc_obd_pair_flag = 0;
        std::lock_guard<std::mutex> g(s_pairLock);
        reset_obd_pin_locked();
    }
}

// Indexed directly by notificationType, so the order of the entries matters. Each text is itself
// the log format and needs exactly one %s, for the function name.
const char *const KEYPRESS_TEXT[] = {
    "%s HCI_NOTIFICATION_TYPE_PASSKEY_STARTED",       "%s HCI_NOTIFICATION_TYPE_PASSKEY_DIGIT_ENTERED",
    "%s HCI_NOTIFICATION_TYPE_PASSKEY_DIGIT_ERASED", "%s HCI_NOTIFICATION_TYPE_PASSKEY_CLEARED",
    "%s HCI_NOTIFICATION_TYPE_PASSKEY_COMPLETED",
};

// Takes the message: frees it and what it owns (the OOB data it does not keep).
void handleScPrim(ScAppInst *inst, void *payload)
{
    // The type is read through the start of the payload, before the message's real structure is
    // known; the cases below cast according to it.
    PrimType type = *static_cast<const PrimType *>(payload);
    switch (type) {
    case SC_PASSKEY_IND:
        on_passkey_ind(inst, static_cast<const ScPasskeyInd *>(payload));
        break;
    case SC_SSP_PASSKEY_IND: {
        auto *ind = static_cast<const ScSspPasskeyInd *>(payload);
        keep_pairing(ind->addr, ind->name);
        carplay_pairmode(CARPLAY_PAIR_ASKED, ind->addr);
        guard_watchdogs();
        // Answers with the built-in default PIN, not with the user's PIN or the OBD one that
        // on_passkey_ind may choose.
        post_sc(scBuildPasskeyRes(ACCEPT, ind->addr, (uint8_t)strlen(inst->defaultPin),
                                  reinterpret_cast<const uint8_t *>(inst->defaultPin), 1, 0));
        break;
    }
    case SC_SSP_COMPARE_IND: {
        auto *ind = static_cast<const ScSspCompareInd *>(payload);
        keep_pairing(ind->addr, ind->name);
        DLOGD("%s SC_SSP_COMPARE_IND: %d", __func__, (int)ind->value);
        guard_watchdogs();
        post_sc(scBuildSspCompareRes(ACCEPT, ind->addr, 1, 0));
        break;
    }
    case SC_SSP_JUSTWORKS_IND: {
        auto *ind = static_cast<const ScSspJustWorksInd *>(payload);
        keep_pairing(ind->addr, ind->name);
        guard_watchdogs();
        post_sc(scBuildSspJustWorksRes(ACCEPT, ind->addr, 1, 0));
        break;
    }
    case SC_SSP_NOTIFICATION_IND:
        // Accepted without keep_pairing, so the device remembered for the bond result stays the
        // one from the earlier request. The pairing and re-bonding cases below do the same.
        post_sc(scBuildSspNotificationRes(ACCEPT, static_cast<const ScSspNotificationInd *>(payload)->addr, 1, 0));
        break;
    case SC_SSP_PAIRING_IND:
        post_sc(scBuildSspPairingRes(ACCEPT, static_cast<const ScSspPairingInd *>(payload)->addr, 1, 0));
        break;
    case SC_AUTHORISE_IND: {
        auto *ind = static_cast<const ScAuthoriseInd *>(payload);
        keep_pairing(ind->addr, ind->name);
        guard_watchdogs();
        post_sc(scBuildAuthoriseRes(ACCEPT, ind->addr));
        break;
    }
    case SC_REBOND_IND:
        post_sc(scBuildRebondRes(ACCEPT, static_cast<const ScRebondInd *>(payload)->addr));
        break;
    case SC_BOND_CFM: {
        auto *cfm = static_cast<const ScBondCfm *>(payload);
        // A confirm and an indication of a bond end in the same handling; the third argument and
        // the text only go to the log.
        on_bond_result(cfm->result, cfm->addr, cfm->bond, "Bond confirm");
        break;
    }
    case SC_BOND_IND: {
        auto *ind = static_cast<const ScBondInd *>(payload);
        on_bond_result(ind->result, ind->addr, ind->flag, "Bond indication");
        break;
    }
    case SC_SET_SECURITY_MODE_CFM:
        if (static_cast<const ScSetSecurityModeCfm *>(payload)->result == SC_RESULT_SUCCESS) {
            inst->currentMode = inst->requestedMode;
            // Mode 4 is the Bluetooth mode of Secure Simple Pairing, the one that uses out-of-band
            // data, so the local hash and random value are read only then.
            if (inst->currentMode == 4)
                post_sc(scBuildReadLocalOobDataReq(inst->queue));
        }
        break;
    case SC_READ_LOCAL_OOB_DATA_CFM: {
        auto *cfm = static_cast<ScReadLocalOobDataCfm *>(payload);
        if (cfm->result == SC_RESULT_SUCCESS) {
            pfree(inst->oobHash);
            pfree(inst->oobRand);
            inst->oobHash = cfm->hashC;
            inst->oobRand = cfm->randR;
            // The instance now owns both buffers. Left in the message, they would be released by
            // scFreePrim below while the instance still pointed to them.
            cfm->hashC = nullptr;
            cfm->randR = nullptr;
        }
        break;
    }
    case SC_SSP_KEYPRESS_NOTIFICATION_IND: {
        unsigned t = static_cast<const ScSspKeypressNotificationInd *>(payload)->notificationType;
        // The table has five entries, so types 0 to 4 are logged and 5 or above is ignored instead
        // of reading past its end.
        if (t < sizeof KEYPRESS_TEXT / sizeof KEYPRESS_TEXT[0])
            DLOGD(KEYPRESS_TEXT[t], __func__);
        break;
    }
    case SC_DEBOND_CFM: {
        auto *cfm = static_cast<const ScDebondCfm *>(payload);
        DLOGD("%s SC_DEBOND_CFM result [%u] received from device: %04X:%02X:%06X", __func__, cfm->result,
              BDADDR_ARGS(cfm->addr));
        break;
    }
    case SC_ENCRYPTION_CFM: {
        auto *cfm = static_cast<const ScEncryptionCfm *>(payload);
        DLOGD("%s \nEncryption mode changed to %u for device (%04X:%02X:%06X) with result %u\n", __func__,
              cfm->encrypted, BDADDR_ARGS(cfm->addr), cfm->result);
        break;
    }
    case SC_AUTHENTICATE_CFM: {
        auto *cfm = static_cast<const ScAuthenticateCfm *>(payload);
        DLOGD("%s \nAuthenticated with result %u for device (%04X:%02X:%06X)\n", __func__, cfm->result,
              BDADDR_ARGS(cfm->addr));
        break;
    }
    case SC_BONDABLE_MODE_IND:
        DLOGD("%s \nBondable mode changed to: %u\n", __func__, static_cast<const ScBondableModeInd *>(payload)->mode);
        break;
    default:
        DLOGE("%s error:  Unhandled SC_PRIM:%x", __func__, type);
        break;
    }
    // Every case leaves the switch with break to arrive here; a return inside a case would leak
    // the message.
    scFreePrim(payload);
}

void StartPairCurrentAddr(uint16_t gen, void *)
{
    ScAppInst *inst = s_inst.load();
    BdAddr target;
    {
        std::lock_guard<std::mutex> g(s_pairLock);
        // If Delay_toPair re-armed the timer from generation 7 to 8, a late callback still
        // carrying 7 stops here and leaves the newer timer's id alone.
        if (gen != s_pairTimerGen)
            return;
        // Cleared because the timer has fired; Delay_toPair and ScAppDeinit would otherwise try to
        // cancel an id that is no longer pending.
        s_pairTimer = TIMER_ID_NONE;
        target = pairTargetAddr;
    }
    char text[BD_ADDR_TEXT_LEN + 1] = {};
    addr_to_str(text, &target);
    DLOGD("%s StartPairCurrentAddr to %s\n", __func__, text);
    // Once ScAppDeinit has withdrawn the instance, the delayed bond request is dropped.
    if (inst)
        post_sc(scBuildBondReq(inst->queue, target));
}

} // namespace

void ScAppInit(void **instp)
{
    // Zeroed memory leaves both OOB pointers null until the first successful read.
    auto *inst = static_cast<ScAppInst *>(sched_zalloc(sizeof(ScAppInst)));
    inst->queue = scAppQueue;
    inst->requestedMode = (uint8_t)get_security_mode();
    inst->currentMode = inst->requestedMode;
    pin_setting_default(inst->defaultPin);
    if (instp)
        *instp = inst;
    post_sc(scBuildSetOptionsReq(SC_OPTIONS));
    post_sc(scBuildSetSecurityModeReq(inst->queue, inst->requestedMode));
    post_sc(scBuildActivateReq(inst->queue));
    sc_obd_pair_flag = 0;
    {
        std::lock_guard<std::mutex> g(s_pairLock);
        reset_obd_pin_locked();
        s_pairTimer = TIMER_ID_NONE;
        // A zero address makes on_bond_result take the address from the result itself when no
        // request came first.
        pairingAddr = BdAddr{};
        pairingName[0] = 0;
        pairTargetAddr = BdAddr{};
    }
    // Published last, so a command thread in pairBt cannot set a PIN or a target that the resets
    // above would then wipe.
    s_inst.store(inst);
}

void ScAppDeinit(void **instp)
{
    // Withdrawn first, so that new pairBt and unpairBt calls are refused while the rest is taken
    // down.
    ScAppInst *inst = s_inst.exchange(nullptr);
    {
        std::lock_guard<std::mutex> g(s_pairLock);
        if (s_pairTimer != TIMER_ID_NONE)
            sched_cancel_timer(s_pairTimer, nullptr, nullptr);
        s_pairTimer = TIMER_ID_NONE;
        memset(s_obdPin, 0, sizeof s_obdPin);
    }
    QueueId queue = inst ? inst->queue : (QueueId)scAppQueue;
    MsgClass cls = 0;
    void *payload = nullptr;
    // The queue is emptied because no handler will take these messages any more. SC messages may
    // own further buffers and go through scFreePrim; others are a single block.
    while (sched_take_message(queue, &cls, &payload)) {
        if (cls == SC_PRIM && payload)
            scFreePrim(payload);
        else if (payload)
            pfree(payload);
    }
    if (inst) {
        pfree(inst->oobHash);
        pfree(inst->oobRand);
        memset(inst->defaultPin, 0, sizeof inst->defaultPin);
        pfree(inst);
    }
    if (instp)
        *instp = nullptr;
}

void ScAppHandler(void **)
{
    ScAppInst *inst = s_inst.load();
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(scAppQueue, &cls, &payload))
        return;
    // A message that arrives without an instance is logged and freed below, not answered.
    if (cls == SC_PRIM && payload && inst) {
        handleScPrim(inst, payload);
        return;
    }
    DLOGE("%s error: Unknown scAppHandler primitive received: 0x%04x,\n", __func__, cls);
    if (cls == SC_PRIM && payload)
        scFreePrim(payload);
    else if (payload)
        pfree(payload);
}

// The PIN is never logged.
void pairBt(BdAddr addr, const char *pin)
{
    ScAppInst *inst = s_inst.load();
    if (!inst) {
        DLOGE("%s error: no pairing instance, " BDADDR_FMT " not paired\n", __func__, BDADDR_ARGS(addr));
        return;
    }
    {
        std::lock_guard<std::mutex> g(s_pairLock);
        if (pin) {
            size_t n = strnlen(pin, PIN_OBD_MAX);
            // Cleared first because a shorter PIN would keep the tail of a longer one: "1111"
            // copied over "222222" would read "111122". A null pin leaves the stored PIN
            // untouched.
            memset(s_obdPin, 0, sizeof s_obdPin);
            memcpy(s_obdPin, pin, n);
        }
        pairTargetAddr = addr;
    }
    char text[BD_ADDR_TEXT_LEN + 1] = {};
    addr_to_str(text, &addr);
    if (pin) {
        sc_obd_pair_flag = 1;
        DLOGD("%s obd pairStart to %s pin(%s)\n", __func__, text, "hidden");
    } else {
        DLOGE("%s error: pairStart to %s\n", __func__, text);
    }
    post_sc(scBuildCancelBondReq(inst->queue, addr));
    // Called after the lock's block has closed, because Delay_toPair takes s_pairLock itself.
    Delay_toPair(PAIR_DELAY_MS);
}

void Delay_toPair(unsigned ms)
{
    std::lock_guard<std::mutex> g(s_pairLock);
    if (s_pairTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_pairTimer, nullptr, nullptr);
    // Cancelling may come too late for a callback already on its way, so the generation moves on
    // as well. Only equality is tested, so wrapping past 65535 does no harm.
    s_pairTimerGen++;
    // The scheduler is given microseconds: 1500 ms becomes 1500000. With a 32-bit unsigned the
    // product wraps for delays above 4294967 ms, about 71 minutes.
    s_pairTimer = sched_add_timer(ms * 1000u, StartPairCurrentAddr, s_pairTimerGen, nullptr);
}

int unpairBt(BdAddr addr)
{
    ScAppInst *inst = s_inst.load();
    if (!inst) {
        DLOGE("%s error: no pairing instance, " BDADDR_FMT " not unpaired\n", __func__, BDADDR_ARGS(addr));
        return -1;
    }
    DLOGD("%s unpair " BDADDR_FMT "\n", __func__, BDADDR_ARGS(addr));
    // The return value 1 means only that the request was posted. The outcome arrives as
    // SC_DEBOND_CFM, which handleScPrim logs; the pair list is not changed here.
    post_sc(scBuildDebondReq(inst->queue, addr));
    return 1;
}

void handleScSecLevelPrim(int result)
{
    DLOGD("%s Security level set with result: %d\n", __func__, result);
}
