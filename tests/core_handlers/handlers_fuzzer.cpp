// Arbitrary bytes into the command-line builder and both dispatchers, and
// into the indication field filling. The handlers run for real against the
// applications' instance-less operations; the lines that end the service on
// purpose are left out, as are the handlers' waits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/command_channel.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "fuzz_root.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "apps/pbap_app.h"

namespace {

// Feeds fuzzer input to the command-line builder and the two dispatchers, or to the functions that
// fill indication templates. The first byte of an input selects the route and the state of the
// service, and the rest is the data. Initialisation runs once and leaves both terminals unset, so
// handlers run without a peer. After each command input the clock jumps ahead and the scheduler
// runs, which lets timers expire and the two drop tasks free what was posted.
uint32_t s_now = 1;
uint32_t fuzz_clock() { return s_now; }

void drop_cm(void **)
{
    void *p = nullptr;
    if (sched_take_message(cmQueue, nullptr, &p))
        pfree(p);
}

// Frees requests posted to the pairing queue; otherwise they would pile up over the many inputs of
// one process.
void drop_pbap(void **)
{
    void *p = nullptr;
    if (sched_take_message(pbapAppQueue, nullptr, &p))
        pfree(p);
}

void fuzz_tasks(uint16_t instance)
{
    sched_register_task(&cmQueue, nullptr, nullptr, drop_cm, instance);
    sched_register_task(&pbapAppQueue, nullptr, nullptr, drop_pbap, instance);
}

void no_sleep(unsigned) {}

// Lines whose handler ends the process by design.
bool ends_service(const char *line)
{
    // The list has to match the handlers: a line that ends the process would stop the fuzzer and
    // be taken for a failure.
    if (strncmp(line, "AT#", 3) != 0)
        return false;
    const char *rest = line + 3;
    // Plain "DZ" and "DZ1" end the service; other forms such as "DZ2" still reach the handler.
    if (strncmp(rest, "DZ", 2) == 0)
        return rest[2] == 0 || strcmp(rest + 2, "1") == 0;
    if (strncmp(rest, "DW", 2) == 0)
        return strstr(rest, "##580") != nullptr;
    // Any ten characters after SZ are left out, digits or not, which is wider than what the
    // handler accepts.
    if (strncmp(rest, "SZ", 2) == 0)
        return strlen(rest + 2) == 10;
    return false;
}

void dispatch_cmd(char *line)
{
    if (!ends_service(line))
        on_at_command(line);
}

void dispatch_carplay(char *line)
{
    on_at_carplay_command(line);
}

void fuzz_fill(const uint8_t *data, size_t size)
{
    // Template, field name and value, separated by NUL bytes.
    std::string in(reinterpret_cast<const char *>(data), size);
    // Without a NUL the whole input is the template, and name and value are empty. "T\0N\0V"
    // splits into T, N and V.
    size_t a = in.find('\0');
    std::string tmpl = in.substr(0, a);
    std::string name = a == std::string::npos ? "" : in.substr(a + 1);
    size_t b = name.find('\0');
    // The value is copied out of name before name is cut at the second NUL.
    std::string value = b == std::string::npos ? "" : name.substr(b + 1);
    if (b != std::string::npos)
        name.resize(b);

    char text[IND_BUF_SIZE];
    // The replace functions edit the buffer in place, so each one starts from a fresh copy, cut to
    // the buffer size.
    auto load = [&]() { snprintf(text, sizeof text, "%s", tmpl.c_str()); };
    load();
    replace_field(text, name.c_str(), value.c_str());
    load();
    // Gives both signs: a value of 4 bytes yields -92, one of 5 bytes yields 885.
    replace_int(text, name.c_str(), (int)value.size() * 977 - 4000);
    load();
    replace(text, name.c_str(), value.c_str());
    load();
    replace_unicode_name(text, name.c_str(), value.c_str());

    IndField fields[] = {
        ind_text(name.c_str(), value.c_str()),
        ind_text("number", value.c_str()),
        ind_num("index", (long)size),
        ind_num("namelen", (long)value.size()),
        ind_text("addr", nullptr),
    };
    std::string out;
    ind_fill(&out, tmpl.c_str(), fields, 5, IND_TEXT_MAX);
    // Small on purpose, so that ordinary templates already reach the limit of the output buffer.
    char small[64];
    ind_fill_buf(small, sizeof small, tmpl.c_str(), fields, 5);
    ind_fill_buf(text, sizeof text, tmpl.c_str(), fields, 5);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    hu_mkdirs(hu_path("/data/hux"));
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    shared_state_page_create();
    dovra_config_init();
    init_at_tables();
    set_ptmfs_fd(-1);
    set_carplay_ptmfs_fd(-1);
    sched_set_clock(fuzz_clock);
    sched_set_task_table(fuzz_tasks);
    init_sched(0);
    handlers_set_sleep(no_sleep);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Bit 0 sets the ready flag, bit 7 selects template filling and bit 6 the second dispatcher.
    // The link mode comes from the shifted byte modulo 3: 0x45 means ready, mode 34 % 3 = 1,
    // second dispatcher.
    uint8_t mode = data[0];
    data++;
    size--;
    g_bBtInitFlag = (mode & 1) ? 1 : 0;
    g_cmdReadyWait = CMD_READY_WAIT_MAX;
    cmd_set_link_mode((mode >> 1) % 3);
    if (mode & 0x80) {
        fuzz_fill(data, size);
        return 0;
    }
    // Static, so an unfinished line stays in the buffer and the next input continues it.
    static CmdLineBuf cmdLine;
    static CmdLineBuf carplayLine;
    if (mode & 0x40)
        cmd_line_feed(&carplayLine, data, size, dispatch_carplay, nullptr);
    else
        cmd_line_feed(&cmdLine, data, size, dispatch_cmd, nullptr);
    // Let the guard timers fire and the posted requests be freed.
    s_now += 3000000;
    sched_run_until_idle(8);
    return 0;
}
