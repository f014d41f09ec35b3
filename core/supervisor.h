// The supervisor process: command line, the two pseudo-terminals, the
// shared page, the data folder, then the service forked again and again.
#pragma once

#define PTY_CMD_LINK "/dev/hux"
#define PTY_BRIDGE_LINK "/dev/zj_bt_serial"
#define PTY_RF_LINK "/dev/rf_serial"
#define DATA_DIR "/data/hux"
#define CONF_FILE "/data/hux/bt_conf.ini"
#define DEBUG_DIR "/data/media/0/dovradebug"
#define SUPERVISOR_START_DELAY_S 4
// A service that lived less than this is forked again only after the pause,
// so a start that fails at once cannot become a tight fork loop.
#define SERVICE_SHORT_LIFE_MS 1000
#define SERVICE_RESTART_PAUSE_MS 1000

[[noreturn]] int supervisor_main(int argc, char **argv);
// Makes a pseudo-terminal (raw slave, mode 0666) and links `linkPath` (a
// fixed path, resolved under the root) to its slave. Master descriptor, -1
// when "/dev/ptmx" cannot be opened, -3 when the link cannot be made.
int open_ptms(const char *linkPath);
// The UART path to open: the ".tmp" variant of g_uartPath when that exists.
const char *GetSerialIndex();
// Sets g_uartPath from a command-line argument (cut to the buffer).
void set_uart_path(const char *path);
