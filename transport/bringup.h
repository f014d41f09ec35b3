// Controller bring-up: once the H5 link is active, one command at a time
// reads the controller's version and ROM version, switches it and the UART
// to the operating baud rate, downloads patch + configuration block in
// 252-byte fragments, reads the version again and writes the local name.
//
// Firmware files (read from the root's firmware folder):
//   /system/etc/hux/firmware/rtl8761a_fw      patch image, variant 554522
//   /system/etc/hux/firmware/rtl8761a_config  22-byte configuration block
//   /system/etc/hux/firmware/rtl8761b_fw      patch image, variant 554523
//   /system/etc/hux/firmware/rtl8761b_config  45-byte configuration block
// Device address value: system property "persist.hux.bdaddr_src", 16 hex
// digits giving the 8 bytes in order (bytes 0-3 LAP most significant first,
// byte 4 UAP, bytes 6-7 NAP low byte first; byte 5 unused). When absent or
// not 16 hex digits the value is all zero (BDADDR_SRC_DEFAULT); whatever it
// is, its address is written into the configuration block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define CHIP_VERSION_A 554522
#define CHIP_VERSION_B 554523

#define PATCH_FRAGMENT_LEN 252
#define PATCH_LAST_FLAG 0x80
#define PATCH_NUMBER_WRAP 127

#define FW_DIR "/system/etc/hux/firmware"
#define FW_PATCH_A FW_DIR "/rtl8761a_fw"
#define FW_CONFIG_A FW_DIR "/rtl8761a_config"
#define FW_PATCH_B FW_DIR "/rtl8761b_fw"
#define FW_CONFIG_B FW_DIR "/rtl8761b_config"
#define CONFIG_LEN_A 22
#define CONFIG_LEN_B 45
// Upper bound of a patch image file; larger files are refused.
#define FW_FILE_MAX (1024 * 1024)

#define BDADDR_SRC_PROP "persist.hux.bdaddr_src"
#define BDADDR_SRC_DEFAULT "0000000000000000"

// Steps of the sequence (cur_index); fragments are 0 .. g_maxIndex.
enum BringUpStep {
    STEP_READ_VERSION = -1,
    STEP_READ_ROM = -2,
    STEP_CHANGE_BAUD = -3,
    STEP_READ_VERSION_AFTER = -4,
    STEP_WRITE_NAME = -5,
};

enum PatchState { PATCH_NOT_STARTED = 0, PATCH_RUNNING = 1, PATCH_DONE = 2 };

#define HCI_OP_READ_LOCAL_VERSION 0x1001
#define HCI_OP_WRITE_LOCAL_NAME 0x0C13
#define HCI_VENDOR_READ_ROM 0xFC6D
#define HCI_VENDOR_CHANGE_BAUD 0xFC17
#define HCI_VENDOR_DOWNLOAD 0xFC20
#define LMP_SUBVERSION_8761 0x8761
#define LOCAL_NAME_PARAM_LEN 248
#define BRINGUP_NAME_MAX 40
#define LOCAL_NAME_DEFAULT "DavOdi_dovra"

extern int cur_index;
// Written on the stack's thread and read on others as well (command readers, tests).
// g_patchState is stored with release and read with acquire: who sees
// PATCH_DONE also sees the controller state the bring-up left. The other two
// are values of their own (relaxed).
extern std::atomic<int> g_patchState;
extern std::atomic<uint8_t> g_bringUpActive;
extern std::atomic<int> g_chipVersion;

extern uint8_t *g_patchImage;      // selected image (file contents)
extern uint32_t g_patchImageLen;
extern uint8_t *g_configBlock;     // selected configuration block
extern uint32_t g_configBlockLen;
extern uint8_t *g_patchBuf;        // download: patch then configuration block
extern uint32_t g_patchLen;
extern int g_maxIndex;             // g_patchLen / 252
extern uint16_t g_vendorBaudCode;
extern uint32_t g_cmdTimerId;
extern uint8_t g_deviceAddrSource[8];
// Bytes per SCO packet of the call-audio path: 48, 120 on variant 554523.
#define SCO_PACKET_LEN_A 48
#define SCO_PACKET_LEN_B 120
extern int sco_packet_len;

// Called by the H5 link establishment when the link becomes active.
void startControllerBringUp();
void send_next_cmd();
// Sees every HCI event packet (event code, parameter length, parameters)
// before the normal event handling; does nothing while g_bringUpActive is 0.
void onHciEvt(const uint8_t *evt, size_t len);
// Picks the patch for the ROM version and builds the download; 0 on success.
int prepare_patch(uint8_t romVersion);
void set_bt_config();
void send_next_cmd_timeout(uint16_t arg, void *ptr);
// Whole file in a new buffer (pfree), or null with *count 0.
uint8_t *load_file(const char *path, uint32_t *count);

// Vendor code of a baud rate; 0 when the rate has none.
uint16_t vendor_baud_code(uint32_t baud);
// Reads the platform's device address value into g_deviceAddrSource.
void load_device_addr_source();
// Local name the bring-up writes (configured, else the default); at most 40 characters.
void bringup_local_name(char *out, size_t size);
// 1 once the sequence has completed (g_patchState 2). The device manager's
// "controller takes commands" path (Command Complete or Status with opcode
// 0) must start its controller initialisation only then: such an answer
// during the download only hands back command credits.
int bringup_done();
// Forgets images, download and timers (new service start, tests).
void bringup_reset();
