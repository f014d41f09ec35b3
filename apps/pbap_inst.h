// The device-management application's one instance, shared by its pair
// list, device search and phone-book download.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "apps/pbap_app.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

enum {
    PBAP_LINK_IDLE = 0,
    PBAP_LINK_CONNECTING = 4,
    PBAP_LINK_AUTHENTICATING = 5,
    PBAP_LINK_CONNECTED = 6,
    PBAP_LINK_DISCONNECTING = 8,
};

enum {
    PBAP_PIN_SIZE = 16,
    PBAP_OBJECT_NAME_SIZE = 4096,
    PBAP_SEARCH_CANCELLED = 9,   // search result count marking a cancelled search
};

struct PbapInst {
    QueueId queue;
    uint32_t linkState;                        // PBAP_LINK_*
    uint32_t searchCount;                      // 0-9
    uint32_t pairCount;
    uint8_t pinLength;                         // 1-15; 0 after a failed OBEX authentication
    char pin[PBAP_PIN_SIZE];
    char objectName[PBAP_OBJECT_NAME_SIZE];
    FILE *objectFile;
    uint32_t downloadedBytes;
    uint8_t active;                            // Bluetooth on
    uint8_t autoConnect;
    uint8_t searchState;                       // 0 idle, 1 first pass, 2 second pass
    BdAddr searchAddr[SEARCH_RESULTS_MAX];
    char searchName[SEARCH_RESULTS_MAX][SEARCH_NAME_SIZE];
    char localName[LOCAL_NAME_MAX + 1];
    // The OBEX passkey, a copy of the PIN kept apart from it: a refused OBEX
    // authentication clears this, never the pairing PIN.
    uint8_t obexPasswordLength;                // 0 after a failed OBEX authentication
    char obexPassword[PBAP_PIN_SIZE];
};

// Null while the task is not running.
extern std::atomic<PbapInst *> g_PbapInst;

// The small lock of the instance's name, PIN, OBEX passkey, pair count and
// search slots. A leaf lock: never held across a sleep, a post or a call
// into another module.
std::mutex &pbap_inst_lock();
using PbapGuard = std::lock_guard<std::mutex>;

// The OBEX passkey for the phone-book link: copied (terminated) into `out`
// under the lock; its length, 0 when cleared or without an instance.
int pbap_obex_password(char *out, size_t size);
// A second challenge on one link: the passkey's length becomes 0 (the PIN stays).
void pbap_obex_password_clear();
// A challenge that finds the length 0: the passkey text is emptied too.
void pbap_obex_password_wipe();

// Copies of the name and the PIN, taken under the lock, for readers that must
// not hold a pointer into the instance. `out` is terminated; false when
// there is nothing to copy (the stack not ready, for the name).
bool pbap_copyLocalName(char *out, size_t size);
bool pbap_copyPinCode(char *out, size_t size);

// Seam of bluetooth_deactive's waits (null restores the real sleep).
using PbapSleepFn = void (*)(unsigned ms);
void pbap_set_sleep(PbapSleepFn fn);
