/*
 * Runs the pairing, device-management and hands-free applications against recorders, so that a
 * test can inject messages and look at the replies. SetUp prepares the directories, terminals,
 * configuration and global state; start() then registers the tasks and lets their inits run.
 * post() and advance() drive the scheduler until it is idle, so their effects can be read straight
 * afterwards. Reading is destructive: sent() empties a queue's record, and lines() and
 * secondLines() drain their terminal. Settings that the inits read must be written between SetUp
 * and start().
 */
#include "pbap_app/apps_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <termios.h>
#include <unistd.h>

#include "apps/hfp_app.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "core/command_channel.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "platform/hu_root.h"
#include "profiles/hf_prim.h"

namespace {

// Walks the real task table, so every queue has a receiver. Three rows keep their own init,
// handler and deinit; the others get the recorder and no init, so they never answer by themselves.
void register_all(uint16_t instance)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &scAppQueue || t.queue == &pbapAppQueue || t.queue == &hfpAppQueue)
            sched_register_task(t.queue, t.deinit, t.init, t.handler, instance);
        else
            sched_register_task(t.queue, nullptr, nullptr, taskrig::recorder, instance);
    }
}

// Releases a recorded message the way its receiver would have. Messages that may point to further
// allocations need the free function of their class, as a plain pfree would leak those parts.
// Connection manager types from CM_UPSTREAM_FIRST on take the plain path.
void free_recorded(const taskrig::Recorded &m)
{
    if (!m.payload)
        return;
    if (m.cls == CM_PRIM && m.type() < CM_UPSTREAM_FIRST)
        cmFreeDownPrim(m.payload);
    else if (m.cls == SC_PRIM)
        scFreePrim(m.payload);
    else if (m.cls == HF_PRIM) {
        hfFreePrimMembers(m.payload);
        pfree(m.payload);
    } else
        pfree(m.payload);
}

// Raw mode keeps the terminal from translating CR and LF or echoing input, which would break the
// framing that read_lines looks for. The descriptor is non-blocking and does not become the
// controlling terminal.
int open_slave(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fd;
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

std::vector<std::string> read_lines(int fd)
{
    std::string got;
    char buf[4096];
    struct pollfd p = {fd, POLLIN, 0};
    // Reading ends after 50 ms of silence, so an expected empty result costs that long.
    while (poll(&p, 1, 50) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    std::vector<std::string> out;
    // Each line needs its own CR LF on both sides, since a match uses up both. Text outside such a
    // frame is dropped silently.
    static const std::regex line("\r\n([^\r\n]*)\r\n");
    for (auto it = std::sregex_iterator(got.begin(), got.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

} // namespace

BdAddr phone_addr(int n)
{
    // The number fills the second-last hex digit: 5 gives 0x334450, which is phone_text(5),
    // "001122334450". Keep n within 0 to 15, because the text masks it and the address does not.
    return BdAddr{0x334400u | (uint32_t)(n << 4), 0x22, 0x0011};
}

std::string phone_text(int n)
{
    char t[32];
    snprintf(t, sizeof t, "0011223344%X0", (unsigned)n & 0xF);
    return t;
}

void AppsRig::SetUp()
{
    // The shared page and the AT tables belong to the process, so only the first test creates
    // them.
    static bool once = false;
    if (!once) {
        once = true;
        shared_state_page_create();
        init_at_tables();
    }
    hu_mkdirs(root.at("/dev"));
    hu_mkdirs(root.at("/data/hux"));
    int master = cmd_channel_open_pty("/dev/hux");
    ASSERT_GE(master, 0);
    set_ptmfs_fd(master);
    int second = cmd_channel_open_pty("/dev/rf_serial");
    ASSERT_GE(second, 0);
    set_carplay_ptmfs_fd(second);
    cmdSlave = open_slave(root.at("/dev/hux"));
    secondSlave = open_slave(root.at("/dev/rf_serial"));
    ASSERT_GE(cmdSlave, 0);
    ASSERT_GE(secondSlave, 0);
    dovra_config_init();
    // These globals outlive a test in the same process and are put back here, so that one test's
    // state does not reach the next.
    ind_state_reset();
    g_bBtInitFlag = 1;
    g_testMode = 0;
    hf_state = HF_ST_DISCONNECTED;
    set_reboot(RUN_MODE_RESTART);
    *get_local_addr() = BdAddr{};
}

void AppsRig::TearDown()
{
    // The tasks end before the terminals close, and the descriptors are then set to -1 because
    // their numbers may be reused.
    if (inst)
        taskrig::stopRecording(inst, free_recorded);
    inst = nullptr;
    close(cmdSlave);
    close(secondSlave);
    close(get_ptmfs_fd());
    close(get_carplay_ptmfs_fd());
    set_ptmfs_fd(-1);
    set_carplay_ptmfs_fd(-1);
}

void AppsRig::start()
{
    inst = taskrig::startRecording(register_all);
    ASSERT_NE(inst, nullptr);
    run();
}

void AppsRig::restart()
{
    if (inst)
        taskrig::stopRecording(inst, free_recorded);
    inst = nullptr;
    // The file goes first and the configuration is initialised again afterwards. Terminals and
    // globals stay as they are, and the caller must call start() again.
    unlink(root.at("/data/hux/bt_conf.ini").c_str());
    dovra_config_init();
}

void AppsRig::run()
{
    sched_run_until_idle(100000);
}

void AppsRig::advance(uint32_t us)
{
    taskrig::advanceClock(us);
    run();
}

void AppsRig::post(QueueId queue, MsgClass cls, void *payload)
{
    sched_post_message(queue, cls, payload);
    run();
}

std::vector<taskrig::Recorded> AppsRig::sent(QueueId queue)
{
    run();
    return taskrig::takeRecorded(queue);
}

std::vector<PrimType> AppsRig::sentTypes(QueueId queue)
{
    std::vector<PrimType> out;
    // Takes the messages like sent() does, so their contents cannot be looked at afterwards.
    for (const auto &m : sent(queue))
        out.push_back(m.type());
    return out;
}

std::vector<std::string> AppsRig::lines()
{
    return read_lines(cmdSlave);
}

std::vector<std::string> AppsRig::secondLines()
{
    return read_lines(secondSlave);
}

std::vector<std::string> AppsRig::pairList()
{
    std::vector<std::string> out;
    // The count decides how many entries are read, so entries left beyond it do not show up.
    int count = dovra_config_read_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 0);
    for (int i = 0; i < count; i++) {
        char addr[CONFIG_VALUE_MAX + 1] = {}, name[CONFIG_VALUE_MAX + 1] = {};
        dovra_config_read(CONFIG_SECTION_PAIRLIST, ("addr" + std::to_string(i)).c_str(), addr, sizeof addr);
        dovra_config_read(CONFIG_SECTION_PAIRLIST, ("name" + std::to_string(i)).c_str(), name, sizeof name);
        out.push_back(std::string(addr) + " " + name);
    }
    return out;
}

std::string AppsRig::lastAddr()
{
    char text[CONFIG_VALUE_MAX + 1] = {};
    dovra_config_read(CONFIG_SECTION_CONFIGURE, "lastaddr", text, sizeof text);
    return text;
}

void AppsRig::storePairs(int count)
{
    // Writes the entries directly and the count last, without the application. lastaddr is not
    // touched.
    for (int i = 0; i < count; i++)
        write_name_addr_to_index(i, phone_text(i).c_str(), ("Phone " + std::to_string(i)).c_str());
    dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", count);
}
