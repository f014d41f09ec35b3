// The supervisor's and the bring-up's building blocks that need no controller:
// patch choice, configuration block bytes, the address value, the UART
// path probe, the operating rate and the answers that must not move the
// sequence.
#include "core/service_globals.h"
#include "core/service_main.h"
#include "core/supervisor.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "platform/sys_props.h"
#include "run_output.h"
#include "test_root.h"
#include "transport/bringup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}

// Image with patches {chip id, fill byte, length}.
struct PatchDef {
    uint16_t chipId;
    uint8_t fill;
    uint16_t len;
};

// The table is stored by column: all chip ids, then all lengths, then all offsets. The patches
// follow in the same order.
Bytes make_image(const std::vector<PatchDef> &ps)
{
    Bytes b(reinterpret_cast<const uint8_t *>("Realtech"), reinterpret_cast<const uint8_t *>("Realtech") + 8);
    put32(b, 0x1234);
    put16(b, static_cast<uint16_t>(ps.size()));
    for (const PatchDef &p : ps)
        put16(b, p.chipId);
    for (const PatchDef &p : ps)
        put16(b, p.len);
    // The offset column is still to be written, so its four bytes per patch are added. With three
    // patches that is 26 + 12 = 38; with one it is 18 + 4 = 22.
    uint32_t off = static_cast<uint32_t>(b.size() + 4 * ps.size());
    for (const PatchDef &p : ps) {
        put32(b, off);
        off += p.len;
    }
    for (const PatchDef &p : ps)
        b.insert(b.end(), p.len, p.fill);
    return b;
}

// Copies into the scheduler's heap, so the data outlives the vector. The tests hand the pointer to
// the bring-up globals and do not free it themselves.
uint8_t *heap_copy(const Bytes &b)
{
    uint8_t *p = static_cast<uint8_t *>(sched_alloc(b.size()));
    memcpy(p, b.data(), b.size());
    return p;
}

class BringUp : public ::testing::Test {
protected:
    void SetUp() override { bringup_reset(); }
    // The bring-up state and the rate are process-wide, so both are put back for the next test.
    void TearDown() override
    {
        bringup_reset();
        g_ulbaudRate = BAUD_OPERATING_DEFAULT;
    }
    // Puts an image and a block where the bring-up expects its loaded files, with no file
    // involved. Callers reset the bring-up first, because the old pointers are simply overwritten.
    void use(const Bytes &img, size_t blockLen)
    {
        g_patchImage = heap_copy(img);
        g_patchImageLen = static_cast<uint32_t>(img.size());
        Bytes blk(blockLen, 0xEE);
        g_configBlock = heap_copy(blk);
        g_configBlockLen = static_cast<uint32_t>(blockLen);
    }
    TestRoot root;
};

TEST_F(BringUp, RomVersionPicksChipIdOneHigherAndAppendsTheBlock)
{
    // ROM version 1 looks for chip id 2, the middle patch. Different fill bytes and lengths make a
    // wrong choice visible.
    use(make_image({{1, 0x11, 300}, {2, 0x22, 600}, {3, 0x33, 10}}), CONFIG_LEN_A);
    ASSERT_EQ(prepare_patch(1), 0);
    ASSERT_EQ(g_patchLen, 600u + CONFIG_LEN_A);
    // The index of the last fragment, counted from 0: 622 / 252 = 2, so three fragments.
    EXPECT_EQ(g_maxIndex, static_cast<int>((600 + CONFIG_LEN_A) / PATCH_FRAGMENT_LEN));
    EXPECT_EQ(g_patchBuf[0], 0x22);
    EXPECT_EQ(g_patchBuf[599], 0x22);
    // The first byte behind the 600 patch bytes is the block's filler.
    EXPECT_EQ(g_patchBuf[600], 0xEE);
}

TEST_F(BringUp, ImagesThatDoNotHoldTheirPatchAreRefused)
{
    struct Case {
        const char *name;
        size_t cut;   // bytes cut from the end of a good image
        uint8_t rom;
    };
    const Case cases[] = {
        {"no patch for the chip id", 0, 7},
        {"patch beyond the image end", 5, 0},
        {"table beyond the image end", 3000, 0},
    };
    for (const Case &c : cases) {
        bringup_reset();
        Bytes img = make_image({{1, 0x11, 1000}});
        // The good image is 22 + 1000 = 1022 bytes. Cutting 5 leaves the table whole but the patch
        // short; a cut of 3000 exceeds the image, so ten bytes remain, which end before the patch
        // count at offset 12.
        img.resize(img.size() > c.cut ? img.size() - c.cut : 10);
        use(img, CONFIG_LEN_A);
        // ROM version 7 asks for chip id 8, which the image does not have. The other two cases ask
        // for the patch that is there and fail on its bounds.
        EXPECT_EQ(prepare_patch(c.rom), -1) << c.name;
        // A refusal must not leave a half-built download buffer behind.
        EXPECT_EQ(g_patchBuf, nullptr) << c.name;
    }
}

// The two block lengths keep the address and the rate at different places, and the rate takes four
// bytes in the short block but two in the long one. Code 0x6004 is stored as 04 60 00 00, code
// 0x8002 as 02 80.
TEST_F(BringUp, ConfigBlockGetsAddressAndBaudCodeInControllerOrder)
{
    struct Case {
        size_t blockLen;
        uint32_t baud;
        size_t addrOff;
        size_t baudOff;
        Bytes baudBytes;
        uint16_t code;
    };
    const Case cases[] = {
        {CONFIG_LEN_A, 921600, 16, 9, {0x04, 0x60, 0x00, 0x00}, 0x6004},
        {CONFIG_LEN_A, 500000, 16, 9, {0x08, 0x50, 0x00, 0x00}, 0x5008},
        {CONFIG_LEN_B, 1500000, 39, 20, {0x02, 0x80}, 0x8002},
        {CONFIG_LEN_B, 3000000, 39, 20, {0x01, 0x80}, 0x8001},
    };
    // LAP 0xC3B2A1 (bytes 0-3, most significant first), UAP 0x5E, NAP 0x1A2B (bytes 6-7, low first).
    const uint8_t src[8] = {0x00, 0xC3, 0xB2, 0xA1, 0x5E, 0x00, 0x2B, 0x1A};
    // Source bytes 1-3 (C3 B2 A1) come out reversed, then byte 4, then bytes 6 and 7 as they
    // stand. Bytes 0 and 5 do not reach the block.
    const Bytes addr = {0xA1, 0xB2, 0xC3, 0x5E, 0x2B, 0x1A};
    for (const Case &c : cases) {
        bringup_reset();
        use(make_image({{1, 0, 4}}), c.blockLen);
        // The source and the rate are set after the reset and before set_bt_config, which reads
        // both.
        memcpy(g_deviceAddrSource, src, sizeof(src));
        g_ulbaudRate = c.baud;
        set_bt_config();
        Bytes blk(g_configBlock, g_configBlock + g_configBlockLen);
        EXPECT_EQ(Bytes(blk.begin() + c.addrOff, blk.begin() + c.addrOff + 6), addr) << c.baud;
        EXPECT_EQ(Bytes(blk.begin() + c.baudOff, blk.begin() + c.baudOff + c.baudBytes.size()), c.baudBytes) << c.baud;
        EXPECT_EQ(g_vendorBaudCode, c.code);
        EXPECT_EQ(g_localAddr.lap, 0xC3B2A1u);
        EXPECT_EQ(g_localAddr.uap, 0x5E);
        EXPECT_EQ(g_localAddr.nap, 0x1A2B);
    }
}

TEST_F(BringUp, RateWithoutVendorCodeLeavesCodeAndBlock)
{
    use(make_image({{1, 0, 4}}), CONFIG_LEN_A);
    g_ulbaudRate = 230400;
    set_bt_config();
    // 230400 has no code, so the code stays at 0x5008, the one for 500000, and the block's rate
    // bytes keep their filler.
    EXPECT_EQ(g_vendorBaudCode, 0x5008);
    for (size_t i = 9; i < 13; i++)
        EXPECT_EQ(g_configBlock[i], 0xEE);
}

TEST_F(BringUp, DeviceAddressValueFromTheProperty)
{
    struct Case {
        const char *value;   // null: property absent
        uint8_t first, last;
    };
    const Case cases[] = {
        {"00C3B2A15E002B1A", 0x00, 0x1A},
        {"FFC3B2A15E002B1a", 0xFF, 0x1A},
        {"00C3B2A15E002B1", 0, 0},     // 15 digits
        {"00C3B2A15E002B1G", 0, 0},    // not hex
        {nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        // A value other than 0 beforehand, so that the zeros expected for a bad or absent property
        // prove they were written.
        memset(g_deviceAddrSource, 0x77, sizeof(g_deviceAddrSource));
        // Removes the property an earlier case set; without this the null case would still find
        // it.
        std::remove(root.at("/system/build.prop").c_str());
        if (c.value)
            plat_property_set(BDADDR_SRC_PROP, c.value);
        load_device_addr_source();
        // Sixteen hex digits give eight bytes, in either letter case. A value of the wrong length
        // or with a foreign character is refused as a whole: even its valid leading digits give 0.
        EXPECT_EQ(g_deviceAddrSource[0], c.first) << (c.value ? c.value : "absent");
        EXPECT_EQ(g_deviceAddrSource[7], c.last) << (c.value ? c.value : "absent");
    }
}

// Command Complete of `opcode` with the given return parameters.
Bytes cc(uint16_t opcode, const Bytes &ret)
{
    // Same layout as a controller's event: code, length, one credit, opcode low byte first, then
    // the return parameters. With opcode 0 it grants credits and answers no command.
    Bytes e = {0x0E, static_cast<uint8_t>(3 + ret.size()), 0x01, static_cast<uint8_t>(opcode),
               static_cast<uint8_t>(opcode >> 8)};
    for (uint8_t b : ret)
        e.push_back(b);
    return e;
}

TEST_F(BringUp, AnswersThatAnswerNoStepLeaveTheDownloadWhereItIs)
{
    // The fourth event claims nine bytes and has one; the last lacks even its length byte. Both
    // must be dropped without reading past the size passed in.
    const Bytes events[] = {
        cc(0x0000, {}),                     // credits only
        cc(0x0000, {0x00, 0x05}),
        {0x0F, 0x04, 0x00, 0x01, 0x20, 0xFC},   // Command Status
        {0x0E, 0x09, 0x01},                 // longer than it is
        {0x0E},
    };
    g_bringUpActive = 1;
    g_patchState = PATCH_RUNNING;
    for (const Bytes &e : events) {
        // Fragment 5 of a download that ends at 20, set anew for each event so that one failure
        // does not spoil the next check.
        cur_index = 5;
        g_maxIndex = 20;
        onHciEvt(e.data(), e.size());
        EXPECT_EQ(cur_index, 5);
        EXPECT_EQ(g_patchState, PATCH_RUNNING);
        EXPECT_EQ(g_bringUpActive, 1);
        EXPECT_EQ(bringup_done(), 0);
    }
}

TEST_F(BringUp, InactiveBringUpIgnoresEverything)
{
    g_bringUpActive = 0;
    // The last step with a successful answer would complete an active bring-up, so an unchanged
    // state shows that the active flag is checked.
    cur_index = STEP_WRITE_NAME;
    Bytes e = cc(HCI_OP_WRITE_LOCAL_NAME, {0x00});
    onHciEvt(e.data(), e.size());
    EXPECT_EQ(g_patchState, PATCH_NOT_STARTED);
}

// The rate -> code pairs the emulated controller decodes (its own table,
// written from the controller's side), one "rate code" line each.
std::vector<std::pair<uint32_t, uint16_t>> peer_baud_codes()
{
    // Runs Python on the emulated controller's own module, so the expected codes do not come from
    // the code under test. -B keeps Python from writing bytecode files beside the module.
    const std::string script = std::string("import sys; sys.path.insert(0, '") + EMUCTL_DIR +
                               "'); import rtkfw\n"
                               "for b, c in sorted(rtkfw.BAUD_CODES.items()): print(b, c)";
    bool ok = false;
    std::istringstream in(run_output({"/usr/bin/python3", "-B", "-c", script}, &ok));
    std::vector<std::pair<uint32_t, uint16_t>> codes;
    uint32_t baud;
    unsigned code;
    // Numbers are printed in decimal, a pair to a line. A failed run skips the loop and leaves the
    // list empty, which the caller has to check.
    while (ok && in >> baud >> code)
        codes.emplace_back(baud, (uint16_t)code);
    return codes;
}

TEST(BringUpBaud, CodesAreTheOnesTheControllerDecodes)
{
    const auto codes = peer_baud_codes();
    // Without this check an unreadable table would make the loop below pass with nothing compared.
    ASSERT_FALSE(codes.empty()) << "the emulated controller's table could not be read";
    for (const auto &[baud, code] : codes)
        EXPECT_EQ(vendor_baud_code(baud), code) << baud;
    // Rates the controller has no code for get none.
    for (uint32_t baud : {57600u, 230400u, 1000000u, 2000000u, 0u})
        EXPECT_EQ(vendor_baud_code(baud), 0) << baud;
}

class SupervisorSerialPath : public ::testing::Test {
protected:
    // The path is global and would otherwise still point into a removed test directory.
    void TearDown() override { set_uart_path(UART_DEFAULT_PATH); }
    // The file needs to exist, its content does not matter; the temporary stream closes it at
    // once.
    void touch(const std::string &p) { std::ofstream(p).put('x'); }
    TestRoot root;
};

TEST_F(SupervisorSerialPath, TmpVariantIsOpenedWhenItExists)
{
    std::string dev = root.at("/ttyS0");
    set_uart_path(dev.c_str());
    // No variant exists yet, so the path comes back unchanged.
    EXPECT_EQ(std::string(GetSerialIndex()), dev);
    touch(dev + ".tmp");
    EXPECT_EQ(std::string(GetSerialIndex()), dev + ".tmp");
    // Already the variant: left as it is.
    EXPECT_EQ(std::string(GetSerialIndex()), dev + ".tmp");
}

TEST_F(SupervisorSerialPath, PathTooLongForTheProbeIsUsedAsItIs)
{
    // 124 characters: the ".tmp" variant would need 129 bytes.
    std::string dir = root.path() + "/";
    // Pads the name to 124 characters in total. The test root's path has to be shorter than that,
    // or the unsigned subtraction wraps.
    std::string dev = dir + std::string(124 - dir.size(), 'p');
    ASSERT_EQ(dev.size(), 124u);
    touch(dev);
    // The variant does exist, so returning the plain path proves that the length alone stopped the
    // probe.
    touch(dev + ".tmp");
    set_uart_path(dev.c_str());
    EXPECT_EQ(std::string(GetSerialIndex()), dev);
    // 123 characters still probe.
    std::string shorter = dev.substr(0, 123);
    // 123 + 4 characters and the terminator make 128 bytes, which still fits. The plain file is
    // not created: the variant alone decides.
    touch(shorter + ".tmp");
    set_uart_path(shorter.c_str());
    EXPECT_EQ(std::string(GetSerialIndex()), shorter + ".tmp");
}

TEST_F(SupervisorSerialPath, ArgumentCopiesAreBounded)
{
    std::string huge(1000, 'a');
    set_uart_path(huge.c_str());
    // One byte of the buffer is kept for the terminator, so the rest of the 1000 characters is cut
    // off.
    EXPECT_EQ(strlen(g_uartPath), UART_PATH_SIZE - 1);
    EXPECT_EQ(std::string(GetSerialIndex()), std::string(UART_PATH_SIZE - 1, 'a'));
}

TEST(ServiceMainSetup, OperatingRateFromArgumentsOrDefault)
{
    TestRoot root;
    // All zeros, so the rate text at its fixed offset is an empty string and the default applies.
    char args[SERVICE_ARGS_SIZE] = {0};
    EXPECT_EQ(operating_baud_rate(args), BAUD_OPERATING_DEFAULT);   // empty baud text
    strcpy(args + SERVICE_ARGS_BAUD_OFF, "921600");
    EXPECT_EQ(operating_baud_rate(args), 921600u);
}

TEST(ServiceMainSetup, GainFactorsOfTheLevels)
{
    // Levels 0 to 3 have their own pairs. 4 and -1 lie outside the range on either side and leave
    // the signal at factor 1.
    const struct {
        int level;
        float mic, spk;
    } cases[] = {{0, 0.8f, 0.8f}, {1, 1.0f, 1.0f}, {2, 1.0f, 2.4f}, {3, 2.2f, 2.8f}, {4, 1.0f, 1.0f}, {-1, 1.0f, 1.0f}};
    for (const auto &c : cases) {
        EXPECT_FLOAT_EQ(mic_gain_factor(c.level), c.mic) << c.level;
        EXPECT_FLOAT_EQ(spk_gain_factor(c.level), c.spk) << c.level;
    }
}

TEST(ServiceGlobalsState, CurrentAddressWords)
{
    // The UAP/NAP word is the record's second word: UAP in bits 0-7, NAP in 16-31.
    set_cur_addr(0x00C3B2A1, 0x1A2B005E);
    BdAddr a;
    EXPECT_EQ(get_cur_addr(&a), &a);
    EXPECT_EQ(a.lap, 0xC3B2A1u);
    EXPECT_EQ(a.uap, 0x5E);
    EXPECT_EQ(a.nap, 0x1A2B);
    uint32_t words[2];
    memcpy(words, &a, sizeof(words));
    // Bits 8-15 are the gap between UAP and NAP and may hold anything, so the mask leaves them
    // out.
    EXPECT_EQ(words[1] & 0xFFFF00FFu, 0x1A2B005Eu);
    clear_cur_addr();
    get_cur_addr(&a);
    // The OR is 0 just when all three parts are.
    EXPECT_EQ(a.lap | a.uap | a.nap, 0u);
}

TEST(ServiceGlobalsState, SharedPageSurvivesFork)
{
    // The page has to exist before the fork, so that parent and child share it.
    ASSERT_EQ(shared_state_page_create(), 0);
    set_reboot(RUN_MODE_CLEAN);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's writes reach the parent through shared memory alone; ordinary globals would
        // change in the child's copy and the checks below would see the old values.
        set_reboot(RUN_MODE_BT_OFF);
        set_btdebug(1);
        // _exit leaves without running the test program's exit handlers a second time in the
        // child.
        _exit(0);
    }
    int st;
    // The parent reads after the child has ended, so both writes are done by then.
    waitpid(pid, &st, 0);
    EXPECT_EQ(get_reboot(), RUN_MODE_BT_OFF);
    EXPECT_EQ(get_btdebug(), 1);
    set_music_mute();
    EXPECT_EQ(get_a2dpmute(), 1);
    clear_music_mute();
    EXPECT_EQ(get_a2dpmute(), 0);
}

} // namespace

namespace {

// Without application instances every cycle probes: nothing is streaming,
// no SCO, hands-free disconnected.
TEST(ServiceWatchdog, UnansweredProbesEndTheServiceAtCycleThirty)
{
    // The counters are globals that other tests also change, so each watchdog test sets them
    // first.
    watchdog_probe_count = 0;
    watchdog_connecting_count = 0;
    for (unsigned n = 1; n < 30; n++) {
        ASSERT_EQ(watchdog_cycle(n), 0) << n;
        // Every fifth cycle adds one unanswered probe: 0 up to cycle 4, 1 from cycle 5, 5 from
        // cycle 25. The sixth, at cycle 30, ends the service and clears the count.
        EXPECT_EQ(watchdog_probe_count, static_cast<int>(n / 5)) << n;
    }
    EXPECT_EQ(watchdog_cycle(30), 1);
    EXPECT_EQ(watchdog_probe_count, 0);
}

TEST(ServiceWatchdog, AnsweredProbesKeepTheServiceAlive)
{
    watchdog_probe_count = 0;
    watchdog_connecting_count = 0;
    for (unsigned n = 1; n <= 100; n++) {
        ASSERT_EQ(watchdog_cycle(n), 0) << n;
        // Clearing the count after each probe keeps it from passing 1, however long the service
        // runs.
        if (n % 5 == 0)
            watchdog_probe_count = 0;   // the local-address confirmation
    }
}

TEST(ServiceWatchdog, ConnectingTooLongEndsTheService)
{
    watchdog_probe_count = 0;
    watchdog_connecting_count = WATCHDOG_CONNECTING_LIMIT;
    // The limit is already reached, but cycle 4 does not look at it; the check comes with the
    // fifth cycle.
    EXPECT_EQ(watchdog_cycle(4), 0);
    EXPECT_EQ(watchdog_cycle(5), 1);
    // Leaves nothing behind that would end the service in a later test.
    watchdog_connecting_count = 0;
}

TEST(ServiceTaskTable, RegistersThirtyOneTasksInOrder)
{
    sched_set_task_table(dovra_register_tasks);
    ASSERT_NE(init_sched(0), nullptr);
    EXPECT_EQ(sched_task_count(), DOVRA_TASK_COUNT);
    const struct {
        const QueueId *var;
        QueueId id;
    } ids[] = {{&dmQueue, 0},   {&dmHciQueue, 1},      {&l2capQueue, 3},       {&rfcDmQueue, 9},
               {&vendorCmdQueue, 10}, {&sdpQueue, 13}, {&cmQueue, 14},          {&scQueue, 15},
               {&avrcpQueue, 21}, {&scAppQueue, 22},  {&a2dpAppQueue, 25},     {&sppQueue, 26},
               {&sppAppQueue, 30}};
    // A queue's id is its task's position in the table, so inserting or moving an entry changes
    // the ids listed here.
    for (const auto &e : ids)
        EXPECT_EQ(*e.var, e.id);
    for (unsigned i = 0; i < DOVRA_TASK_COUNT; i++)
        EXPECT_NE(dovra_task_table[i].handler, nullptr) << i;
    // Entry 27 has a handler but no variable that receives its queue id.
    EXPECT_EQ(dovra_task_table[27].queue, nullptr);
}

TEST(ServiceTaskTable, UnbuiltTasksTakeAndFreeTheirMessages)
{
    sched_set_task_table(dovra_register_tasks);
    ASSERT_NE(init_sched(0), nullptr);
    // 28 is given as a bare id; the others come from the variables filled in by init_sched.
    const QueueId targets[] = {l2capQueue, cmQueue, hfQueue, hfpAppQueue, 28, sppAppQueue};
    for (QueueId q : targets) {
        uint16_t *prim = static_cast<uint16_t *>(sched_zalloc(8));
        // The first 16 bits of a message are its type, here an arbitrary one.
        prim[0] = 0x1234;
        sched_post_message(q, CM_PRIM, prim);
    }
    EXPECT_EQ(sched_queued_messages(), sizeof(targets) / sizeof(targets[0]));
    // The managers' own start-up exchanges with the connection manager run
    // in the same passes.
    EXPECT_LT(sched_run_until_idle(100), 100u);
    EXPECT_EQ(sched_queued_messages(), 0u);
}

} // namespace
