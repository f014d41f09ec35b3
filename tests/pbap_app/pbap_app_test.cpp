// The device-management application in its row: name, PIN and OBEX passkey,
// Bluetooth on and off, the start-up sequence, the factory-test entry and
// the connection manager's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "apps/hfp_inst.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "apps/pbap_inst.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "pbap_app/apps_rig.h"

namespace {

// Printed highest part first, this address reads 345612ABCDEF, which is the text the IZ lines
// carry.
const BdAddr LOCAL = {0xABCDEF, 0x12, 0x3456};

// Fixture that plays the connection manager towards the device-management application. Confirms
// are posted to pbapAppQueue, and the requests they or the direct calls cause are taken from the
// recorded cmQueue.
class PbapApp : public AppsRig {
protected:
    // Reads the configuration itself, so a test can tell a value that was saved from one that only
    // the getters report.
    std::string stored(const char *key)
    {
        char v[CONFIG_VALUE_MAX + 1] = {};
        dovra_config_read(CONFIG_SECTION_CONFIGURE, key, v, sizeof v);
        return v;
    }

    // Answers an address request. An all-zero address stands for a read that failed.
    void localAddrCfm(const BdAddr &addr)
    {
        auto *m = static_cast<CmReadLocalBdAddrCfm *>(sched_zalloc(sizeof(CmReadLocalBdAddrCfm)));
        m->type = CM_READ_LOCAL_BD_ADDR_CFM;
        m->addr = addr;
        post(pbapAppQueue, CM_PRIM, m);
    }

    // Answers a name request; a name longer than the message field is cut by snprintf.
    void remoteNameCfm(const BdAddr &addr, const char *name)
    {
        auto *m = static_cast<CmReadRemoteNameCfm *>(sched_zalloc(sizeof(CmReadRemoteNameCfm)));
        m->type = CM_READ_REMOTE_NAME_CFM;
        m->addr = addr;
        snprintf(m->name, sizeof m->name, "%s", name);
        post(pbapAppQueue, CM_PRIM, m);
    }

    // The scan-mode requests sent since the last look: "inquiryOff,pageOff" each.
    std::vector<std::string> scanModes()
    {
        std::vector<std::string> out;
        // Other requests are used up without being returned. "1,1" means both scans off, so the
        // device can be neither found nor connected to, and "0,0" means both on.
        for (const auto &m : sent(cmQueue))
            if (m.type() == CM_SET_SCAN_MODE_REQ)
                out.push_back(std::to_string(m.as<CmSetScanModeReq>()->inquiryScanOff) + "," +
                              std::to_string(m.as<CmSetScanModeReq>()->pageScanOff));
        return out;
    }
};

TEST_F(PbapApp, InitNamesTheControllerAndAsksForTheAddress)
{
    dovra_config_write(CONFIG_SECTION_CONFIGURE, "localname", "Kit");
    start();
    auto cm = sent(cmQueue);
    // The order matters as well as the number: the name is set before the address is asked for.
    ASSERT_EQ(cm.size(), 2u);
    EXPECT_EQ(cm[0].type(), CM_CHANGE_LOCAL_NAME_REQ);
    EXPECT_STREQ(cm[0].as<CmChangeLocalNameReq>()->name, "Kit");
    EXPECT_EQ(cm[1].type(), CM_READ_LOCAL_BD_ADDR_REQ);
    EXPECT_EQ(bluetooth_isActive(), 1);
}

TEST_F(PbapApp, StoredErrorNameIsReplacedAndWrittenBack)
{
    // The error mark counts anywhere in the stored name, not only at its start. The default is
    // written back, so the next start finds a usable name.
    dovra_config_write(CONFIG_SECTION_CONFIGURE, "localname", "x ERR(3)");
    start();
    EXPECT_STREQ(pbap_getLocalName(), "DavOdi_dovra");
    EXPECT_EQ(stored("localname"), "DavOdi_dovra");
}

TEST_F(PbapApp, LocalNameRules)
{
    start();
    sent(cmQueue);
    // The rows build on each other: the second "Car Kit" is refused only because the row before
    // has just set it. Forty characters are the longest name accepted, and 41 are refused, not
    // cut.
    struct Case {
        std::string name;
        int result;
    };
    const Case cases[] = {
        {std::string(40, 'n'), 1},  {std::string(41, 'n'), -1}, {"", -1},
        {"ERR(1)", -1},             {"Kit ERR(", -1},           {"Car Kit", 1},
        {"Car Kit", -1},  // unchanged
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Copied before the call, so a refused name can be compared with what was in force
        // earlier.
        std::string before = pbap_getLocalName();
        EXPECT_EQ(pbap_setLocalName(c.name.c_str()), c.result);
        // An accepted name reaches the controller in one request. A refused one must send nothing,
        // so the controller and the stored name stay in step.
        auto cm = sent(cmQueue);
        if (c.result == 1) {
            EXPECT_EQ(std::string(pbap_getLocalName()), c.name);
            EXPECT_EQ(stored("localname"), c.name);
            ASSERT_EQ(cm.size(), 1u);
            EXPECT_EQ(std::string(cm[0].as<CmChangeLocalNameReq>()->name), c.name);
        } else {
            EXPECT_EQ(std::string(pbap_getLocalName()), before);
            EXPECT_TRUE(cm.empty());
        }
    }
    EXPECT_EQ(pbap_setLocalName(nullptr), -1);
}

TEST_F(PbapApp, PinRules)
{
    start();
    // Fifteen digits are accepted and sixteen refused. The last row repeats 0000 and is refused
    // because it changes nothing, so the order of the rows matters.
    struct Case {
        std::string pin;
        int result;
    };
    const Case cases[] = {
        {"123456789012345", 1}, {"1234567890123456", -1}, {"", -1}, {"0000", 1}, {"0000", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        std::string before = pbap_getPinCode();
        EXPECT_EQ(pbap_setPincode(c.pin.c_str(), (int)c.pin.size()), c.result);
        EXPECT_EQ(std::string(pbap_getPinCode()), c.result == 1 ? c.pin : before);
        // The built-in 7305 is never stored, hence the empty text for a refusal while it is in
        // force. In the second row the fifteen digits accepted just before must still be stored.
        EXPECT_EQ(stored("passkey"), c.result == 1 ? c.pin : before == "7305" ? "" : before);
    }
    EXPECT_EQ(pbap_setPincode(nullptr, 4), -1);
    // A length beyond the text is refused, not read past.
    EXPECT_EQ(pbap_setPincode("12", 8), -1);
}

// A stored PIN longer than a PIN can be is read bounded, with or without the task.
TEST_F(PbapApp, OverlongStoredPinIsCut)
{
    dovra_config_write(CONFIG_SECTION_CONFIGURE, "passkey", "123456789012345678");
    // Eighteen stored digits come back as the first fifteen. This first read has no task running
    // and so tests the path without an instance.
    EXPECT_EQ(std::string(pbap_getPinCode()), "123456789012345");
    start();
    EXPECT_EQ(std::string(pbap_getPinCode()), "123456789012345");
}

// A refused OBEX authentication takes the passkey, never the pairing PIN.
TEST_F(PbapApp, ObexPasswordIsKeptApartFromThePin)
{
    dovra_config_write(CONFIG_SECTION_CONFIGURE, "passkey", "2468");
    start();
    char pw[PBAP_PIN_SIZE];
    EXPECT_EQ(pbap_obex_password(pw, sizeof pw), 4);
    EXPECT_STREQ(pw, "2468");
    // From here the OBEX side has no passkey and gets length 0, while the pairing PIN has to
    // survive both this call and the wipe.
    pbap_obex_password_clear();
    EXPECT_EQ(pbap_obex_password(pw, sizeof pw), 0);
    pbap_obex_password_wipe();
    EXPECT_STREQ(pbap_getPinCode(), "2468");

    auto *ind = static_cast<ScPasskeyInd *>(sched_zalloc(sizeof(ScPasskeyInd)));
    ind->type = SC_PASSKEY_IND;
    ind->addr = phone_addr(1);
    snprintf(ind->name, sizeof ind->name, "Phone");
    post(scAppQueue, SC_PRIM, ind);
    // The start-up requests are still in this record, so the answer is the last message and not
    // the only one.
    auto sc = sent(scQueue);
    ASSERT_FALSE(sc.empty());
    auto *res = sc.back().as<ScPasskeyRes>();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(res->pin), res->pinLength), "2468");

    // The same PIN again gives the link its passkey back.
    EXPECT_EQ(pbap_setPincode("2468", 4), 1);
    EXPECT_EQ(pbap_obex_password(pw, sizeof pw), 4);
    EXPECT_STREQ(pw, "2468");
    EXPECT_EQ(pbap_setPincode("2468", 4), -1);
}

// Readers on other threads get whole texts while the name and PIN change.
TEST_F(PbapApp, ReadersSeeWholeNamesWhileTheyChange)
{
    start();
    // The two names have equal length and differ in every character, so any mixture of them
    // matches neither. The PINs are built the same way.
    const std::string a(40, 'a'), b(40, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The reader also accepts the defaults, because it may run before the first change.
            std::string n = pbap_getLocalName();
            if (n != a && n != b && n != "DavOdi_dovra")
                torn++;
            std::string p = pbap_getPinCode();
            if (p != "11111111" && p != "22222222" && p != "7305")
                torn++;
        }
    });
    for (int i = 0; i < 300; i++) {
        // Alternating the values makes each call a real change; the same value twice would be
        // refused and write nothing.
        pbap_setLocalName(i % 2 ? a.c_str() : b.c_str());
        pbap_setPincode(i % 2 ? "11111111" : "22222222", 8);
        // Empties the record of name requests, which would otherwise grow through all 300 rounds.
        sent(cmQueue);
    }
    stop = true;
    // The thread has to end before the counter is judged and before its captured locals go out of
    // scope.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(PbapApp, AutoConnectIsStoredOnChange)
{
    start();
    EXPECT_EQ(pbap_getAutoConnect(), 1);
    EXPECT_EQ(pbap_setAutoConnect(0), 1);
    EXPECT_EQ(pbap_getAutoConnect(), 0);
    EXPECT_EQ(stored("autoconnect"), "0");
    // Unlike the name and the PIN, setting the same value again still returns 1.
    EXPECT_EQ(pbap_setAutoConnect(0), 1);
}

TEST_F(PbapApp, BluetoothOffAndOn)
{
    start();
    sent(cmQueue);
    EXPECT_EQ(bluetooth_deactive(), 1);
    EXPECT_EQ(bluetooth_isActive(), 0);
    EXPECT_EQ(scanModes(), (std::vector<std::string>{"1,1"}));
    // Already off: the repeat returns -1 and sends no second scan request.
    EXPECT_EQ(bluetooth_deactive(), -1);
    EXPECT_TRUE(scanModes().empty());
    EXPECT_EQ(bluetooth_active(), 1);
    EXPECT_EQ(scanModes(), (std::vector<std::string>{"0,0"}));
    EXPECT_EQ(bluetooth_isActive(), 1);
    // Already on: nothing sent, the auto-connect back-off restarted at 3 s.
    autoConnectDelaySec = 48;
    EXPECT_EQ(bluetooth_active(), -1);
    EXPECT_TRUE(scanModes().empty());
    EXPECT_TRUE(get_hfp_tid(HFP_SLOT_CONNECT_DELAY));
    EXPECT_EQ(autoConnectDelaySec, 12) << "3 s taken, the next step armed";
}

TEST_F(PbapApp, StartUpSequenceOncePerService)
{
    dovra_config_write(CONFIG_SECTION_CONFIGURE, "localname", "My Car");
    dovra_config_write(CONFIG_SECTION_CONFIGURE, "passkey", "0000");
    start();
    // The confirm comes first, so the address is known when the sequence prints it. It also
    // produces an IZ line of its own, which is read off here.
    localAddrCfm(LOCAL);
    EXPECT_EQ(lines(), (std::vector<std::string>{"IZ3456" "12" "ABCDEF"}));
    // SetUp leaves this flag at 1, which means the sequence has already been reported. Clearing it
    // lets the next call send the lines and set it again, so the call after that stays silent.
    g_bBtInitFlag = 0;
    send_init_state();
    EXPECT_EQ(g_bBtInitFlag, 1);
    // The whole order is fixed here, including the second MF10. MM carries the stored name, IZ the
    // address and MN the PIN.
    EXPECT_EQ(lines(), (std::vector<std::string>{"IS", "MF10", "MG1", "MMMy Car", "IZ345612ABCDEF", "MN0000", "MF10",
                                                 "IA", "MY", "MU1", "QC"}));
    send_init_state();
    EXPECT_TRUE(lines().empty());
}

TEST_F(PbapApp, TestModeStartUpEndsWithTheVersion)
{
    // The run mode has to be set before start(). In test mode the sequence closes with the MW line
    // and no reconnect is scheduled.
    set_reboot(RUN_MODE_TEST);
    start();
    g_bBtInitFlag = 0;
    send_init_state();
    auto got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().substr(0, 2), "MW");
    EXPECT_FALSE(get_hfp_tid(HFP_SLOT_CONNECT_DELAY));
}

// The start-up's first step by run mode and auto-connect.
TEST_F(PbapApp, StartUpReconnectsOrSwitchesOff)
{
    // A reconnect is scheduled only in the clean and restart modes, and there only with
    // auto-connect on. RUN_MODE_BT_OFF is the one mode that leaves Bluetooth inactive.
    struct Case {
        int mode;
        int autoOn;
        bool connects;
        int active;
    };
    const Case cases[] = {
        {RUN_MODE_CLEAN, 1, true, 1},           {RUN_MODE_RESTART, 1, true, 1},
        {RUN_MODE_RESTART, 0, false, 1},        {RUN_MODE_NO_AUTOCONNECT, 1, false, 1},
        {RUN_MODE_TEST, 1, false, 1},           {RUN_MODE_BT_OFF, 1, false, 0},
    };
    for (const Case &c : cases) {
        // Gives each row its own number, as the mode and the auto-connect value differ in at least
        // one part.
        SCOPED_TRACE(c.mode * 10 + c.autoOn);
        dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "autoconnect", c.autoOn);
        set_reboot(c.mode);
        start();
        // Drops the requests of the inits, so that scanModes() shows only what the start-up
        // sequence sends.
        sent(cmQueue);
        send_init_state();
        EXPECT_EQ(bool(get_hfp_tid(HFP_SLOT_CONNECT_DELAY)), c.connects);
        EXPECT_EQ(bluetooth_isActive(), c.active);
        EXPECT_EQ(scanModes(), c.active ? std::vector<std::string>{} : std::vector<std::string>{"1,1"});
        restart();
    }
}

TEST_F(PbapApp, EntryTestOnlyWhileDisconnected)
{
    start();
    hu_mkdirs(root.at("/storage/usb2"));
    // The address file is present for both calls, so the connection state is the only thing that
    // differs between the refusal and the success.
    std::ofstream(root.at("/storage/usb2/BTAddr.txt")) << "001122334455\n";
    hf_state = HF_ST_CONNECTED;
    EXPECT_EQ(entry_test(), 0);
    EXPECT_EQ(g_testMode, 0);
    hf_state = HF_ST_DISCONNECTED;
    EXPECT_EQ(entry_test(), 1);
    EXPECT_EQ(g_testMode, 1);
    // The flag is global, so the test puts it back.
    g_testMode = 0;
}

// The liveness probe's answer: the address is stored and reported once, the
// watchdog's counters cleared; a failed read keeps the address.
TEST_F(PbapApp, LocalAddressConfirmAnswersTheWatchdog)
{
    start();
    lines();
    // Both counters start above zero, since a confirm that did nothing would otherwise pass
    // unnoticed.
    watchdog_probe_count = 3;
    watchdog_connecting_count = 7;
    localAddrCfm(LOCAL);
    EXPECT_EQ(watchdog_probe_count.load(), 0);
    EXPECT_EQ(watchdog_connecting_count.load(), 0);
    EXPECT_EQ(lines().size(), 1u);
    // The same address again is not reported a second time.
    localAddrCfm(LOCAL);
    EXPECT_TRUE(lines().empty());
    // The all-zero answer must not overwrite the address already known.
    localAddrCfm(BdAddr{});
    EXPECT_TRUE(deviceAddrEqual(get_local_addr(), &LOCAL));
    pbap_readLocalAddr();
    EXPECT_EQ(sentTypes(cmQueue).back(), CM_READ_LOCAL_BD_ADDR_REQ);
}

// A listed device is renamed only when its stored name does not hold the new one.
TEST_F(PbapApp, RemoteNameSubstringRule)
{
    write_name_addr_to_index(0, phone_text(1).c_str(), "Alpha Phone");
    dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 1);
    start();
    // The rows run on one stored entry and depend on their order. "Alpha" is contained in "Alpha
    // Phone" and changes nothing, "Beta" is not and replaces it, and "Be" is then found in "Beta".
    // An empty name never replaces a stored one.
    struct Case {
        const char *received;
        const char *stored;
    };
    const Case cases[] = {{"Alpha", "Alpha Phone"}, {"Alpha Phone", "Alpha Phone"}, {"", "Alpha Phone"},
                          {"Beta", "Beta"},         {"Be", "Beta"}};
    for (const Case &c : cases) {
        remoteNameCfm(phone_addr(1), c.received);
        EXPECT_EQ(pairList(), (std::vector<std::string>{phone_text(1) + " " + c.stored})) << c.received;
    }
    // A name for a device that is not listed must neither add an entry nor touch the existing one.
    remoteNameCfm(phone_addr(2), "Gamma");
    EXPECT_EQ(pairList(), (std::vector<std::string>{phone_text(1) + " Beta"}));
}

TEST_F(PbapApp, RemoteNameRequest)
{
    // Refused because no task is running yet. The second argument packs two parts of the address:
    // 0x22 in the low half and 0x0011 in the high half, which with 0x334410 makes phone_addr(1).
    EXPECT_EQ(pbap_readRemoteName(0x334410, 0x22 | (0x11u << 16)), -1);
    start();
    sent(cmQueue);
    // An all-zero address is refused even with the task running, and it leaves no request behind,
    // as the count of one below confirms.
    EXPECT_EQ(pbap_readRemoteName(0, 0), -1);
    EXPECT_EQ(pbap_readRemoteName(0x334410, 0x22 | (0x11u << 16)), 1);
    auto cm = sent(cmQueue);
    ASSERT_EQ(cm.size(), 1u);
    EXPECT_EQ(cm[0].type(), CM_READ_REMOTE_NAME_REQ);
    BdAddr one = phone_addr(1);
    EXPECT_TRUE(deviceAddrEqual(&cm[0].as<CmAddrReq>()->addr, &one));
}

} // namespace
