// The command channel: reader threads of the command pseudo-terminal
// ("/dev/hux"), of the second pseudo-terminal (projection applications) and,
// in link mode 2, of the bridge socket; line building and dispatch of "AT#"
// lines; the writers of indication lines; the link-mode-1 payload scrambler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Sizes
enum {
    CMD_LINE_MAX = 2046,       // characters of one command line
    CMD_LINE_BUF = 2047,       // line buffer of a reader (line + NUL)
    IND_LINE_MAX = 2047,       // bytes of a whole indication line
    IND_TEXT_MAX = 2043,       // characters of its text (CR LF + text + CR LF)
    IND_BUF_SIZE = 2048,       // senders' template copies and writer buffers
    CMD_READ_CHUNK = 2048,     // command reader: bytes per read
    SPP_READ_CHUNK = 330,      // second reader: bytes per read
    ZJ_READ_CHUNK = 250,       // bridge socket reader: bytes per read
    AT_CMD_COUNT = 124,
    IND_COUNT = 87,
    AT_EMPTY_ENTRY_SIZE = 80,  // zero-filled stand-in for an entry without text
    CMD_READY_WAIT_MAX = 10,   // seconds the command reader waits for the stack, in all
};

// Indexes of the command table the channel itself names.
enum {
    AT_IDX_PREFIX = 0,         // "AT#"
    AT_IDX_RESET = 28,         // "DZ", accepted before the stack is ready
    AT_IDX_MY = 49,            // "MY"
    AT_IDX_DISCOVERY = 55,     // "PR", accepted before the stack is ready
    AT_IDX_FC = 122,           // "FC"
    AT_IDX_FD = 123,           // "FD"
};

// Link modes (persist.sys.kv.link).
enum {
    LINK_MODE_DEFAULT = 0,
    LINK_MODE_SCRAMBLED = 1,   // Android Auto payloads scrambled
    LINK_MODE_BRIDGE = 2,      // bridge socket, "/dev/zj_bt_serial"
};

// ---------------------------------------------------------------------------
// The command table (defined with its handlers in core/command_handlers.cpp).
// A handler gets the text after the code (NUL-terminated, never null).
typedef void (*AtCmdHandler)(const char *arg);
struct AtCmdEntry {
    const char *code;          // null or "" for the two entries without code
    AtCmdHandler handler;      // may be null: the line is then only logged
};
extern const AtCmdEntry at_cmd_table[AT_CMD_COUNT];

// Run-time copies of the two tables' texts, filled by init_at_tables: an
// entry without text points at a fresh zero-filled 80-byte buffer.
extern const char *g_atCmdCodes[AT_CMD_COUNT];
extern const char *g_indTemplates[IND_COUNT];
void init_at_tables();

// ---------------------------------------------------------------------------
// Process state of the channel.
// 0 none (bridge), 1 CarPlay, 2 Android Auto; starts at 2. Set by the bridge
// thread and the second reader, read by the others: an atomic (relaxed).
extern std::atomic<uint8_t> g_sppUser;
extern std::atomic<uint8_t> g_cmdReaderRun;  // reader run flag, set once by dovra_command_start
extern int g_cmdReadyWait;                   // seconds the command reader waited for the stack
extern std::atomic<uint8_t> g_firstCmdDone;  // first command of the process dispatched

// Link mode as read once (persist.sys.kv.link); tests may set it.
int cmd_link_mode();
void cmd_set_link_mode(int mode);

// ---------------------------------------------------------------------------
// Start-up: tables, then command_reader, spp_reader and (link mode 2)
// zj_serial_socket_reader. 0, or -2 when a thread cannot be started; a
// negative command pseudo-terminal descriptor ends the process.
int dovra_command_start();
// Clears the run flag and joins the readers (tests; the service never stops them).
void cmd_channel_stop();

// Creates a pseudo-terminal whose slave is in raw mode (no echo, no CR/LF
// translation, no signals), non-blocking master, slave mode 0666, and makes
// `linkPath` (a fixed path, resolved under HU_ROOT) a symbolic link to the
// slave. Returns the master, -1 when "/dev/ptmx" cannot be opened, -3 when
// the link cannot be made.
int cmd_channel_open_pty(const char *linkPath);

// ---------------------------------------------------------------------------
// Line building, shared by both readers (no threads needed: fuzzers and
// tests feed bytes straight in). A line of 2046 characters without an end is
// dropped with the byte that overflows it; empty lines are skipped.
typedef void (*CmdLineFn)(char *line);
struct CmdLineBuf {
    char buf[CMD_LINE_BUF];
    int len;
};
// `logFmt` is the level-6 trace of each line ("----CMD: [%s]----").
void cmd_line_feed(CmdLineBuf *lb, const uint8_t *bytes, size_t n, CmdLineFn dispatch,
                   const char *logFmt);
extern CmdLineBuf g_cmdLine;                // the command reader's line and its length

// The trace form of a command line: secrets (PIN arguments) masked.
void cmd_line_log_form(const char *line, char *out, size_t outSize);

// Dispatch of one complete line (without its CR/LF), on the calling thread.
// Needs no reader thread (the tables are filled on first use), so fuzzers
// and tests call these directly.
void on_at_command(char *line);
void on_at_carplay_command(char *line);

// Thread bodies.
void *command_reader(void *fdArg);
void *spp_reader(void *unused);
void *zj_serial_socket_reader(void *unused);

// ---------------------------------------------------------------------------
// Writers. Each line is written whole under the channel's mutex; a partial
// non-blocking write is finished within a bounded poll. 0 written, -1 not.
int send_ind(const char *text);                      // CR LF text CR LF, command pty
int send_bin(uint8_t *buf, int len);                 // buf has room for 2 more bytes (CR LF)
int send_carplay_ind(const char *text);              // CR LF text CR LF, second pty
int send_zj50carplay_data(const uint8_t *data, int len); // raw, bridge socket client
// As send_ind, for lines that carry a secret (the PIN): the log shows only
// the first `shown` characters.
int send_ind_secret(const char *text, int shown);
// Second pty, raw framed bytes (text may hold 0xFF, any length).
int send_carplay_bytes(const char *text, size_t len);
// How a writer waits for a full channel to take more bytes: > 0 it can,
// 0 the time ran out, < 0 failed (errno). The default polls; tests put in
// their own to count the waits. Null restores the default.
typedef int (*CmdWriteWaitFn)(int fd, int timeoutMs);
void cmd_set_write_wait(CmdWriteWaitFn fn);

// ---------------------------------------------------------------------------
// Link-mode-1 scrambler. A table is four byte positions.
enum { SPP_SCRAMBLE_POSITIONS = 4 };
int spp_scramble(const uint8_t *table, const uint8_t *src, uint8_t *dst, int len);
// `out` holds 2 * len + 1 characters (NUL-terminated); 2 * len, or -1.
int spp_scramble_to_hex(const uint8_t *src, char *out, int len);
// `out` holds (textLen + 1) / 2 bytes (an odd last digit fills the last one
// alone, outside the unscrambled part); textLen / 2, or -1.
int spp_unscramble_from_hex(const char *hex, uint8_t *out, int textLen);

// Projection-link settings (system properties; placeholder defaults, see
// command_channel_settings.cpp).
const uint8_t *cmd_scramble_table();
const uint8_t *cmd_unscramble_table();
const char *cmd_zj_challenge();        // 32 hex digits
const char *cmd_zj_reply();            // "RS" + 32 hex digits
const char *cmd_carplay_bv_id();       // 19 characters
void cmd_settings_reload();            // re-read the properties (tests)

// Descriptor of the bridge socket client (get_zj_socket_fd) for its writer,
// and a seam that replaces its source (null restores it).
typedef int (*CmdFdFn)();
int cmd_zj_fd();
void cmd_set_zj_fd_source(CmdFdFn fn);
// Reads what the bridge socket client has sent, without waiting: bytes
// read, 0 when nothing is there, -1 without a client (one that left is
// forgotten by the socket layer).
int cmd_zj_read(uint8_t *buf, int size);
