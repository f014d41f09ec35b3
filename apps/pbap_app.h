// Device-management and phone-book application (local name, PIN, pair
// list, device search, Bluetooth on/off, phone-book download, start-up
// sequence), as the service core sees it.
#pragma once

#include <atomic>
#include <cstdint>

#include "stack/common/bd_addr.h"

enum {
    LOCAL_NAME_MAX = 40,     // characters
    PIN_CODE_MAX = 16,       // characters
    SEARCH_NAME_SIZE = 41,
    SEARCH_RESULTS_MAX = 9,
};

// Download places of pbap_start.
enum {
    PB_PLACE_PHONE = 1,
    PB_PLACE_SIM = 2,
    PB_PLACE_OUTGOING = 3,
    PB_PLACE_MISSED = 4,
    PB_PLACE_INCOMING = 5,
    PB_PLACE_COMBINED = 6,
};

extern uint16_t pbapAppQueue;      // task 24; 0xFFFF until registered
extern std::atomic<uint8_t> g_nDownloadPlace;   // place being fetched, 0 none

// The two getters return a copy owned by the calling thread, valid until
// that thread calls again.
const char *pbap_getLocalName();   // null while the stack initialises
int pbap_setLocalName(const char *name);
const char *pbap_getPinCode();
int pbap_setPincode(const char *pin, int length);
int pbap_getAutoConnect();
int pbap_setAutoConnect(int on);
void pbap_getPairList();
int pbap_getPairListCount();
int pbap_deletePairIndex(int index);
int pbap_deletePairAll();
int pbap_readRemoteName(uint32_t lap, uint32_t uapNap);
void pbap_readLocalAddr();
void pbap_start(int place);
void pbap_download_stop();

int searchStart();
int searchStop();
void get_search_addr(BdAddr *out, int slot);   // slot 0-8
void get_search_name(uint32_t lap, uint32_t uapNap, char name[SEARCH_NAME_SIZE]);

// Task 24's entry points.
void StkPbapInit(void **inst);
void StkPbapDeinit(void **inst);
void StkPbapHandler(void **inst);

int bluetooth_active();
int bluetooth_deactive();
int bluetooth_isActive();

void send_init_state();
int entry_test();                  // 1 when a factory-test file was taken
