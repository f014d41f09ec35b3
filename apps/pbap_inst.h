// The device-management application's one instance, shared by its pair
// list, device search and phone-book download.
#pragma once
#include <atomic>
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
    // Guards the search slots, state and count against the command threads;
    // never held across a sleep or a post. Constructed with the instance.
    std::mutex lock;
};

// Null while the task is not running.
extern std::atomic<PbapInst *> g_PbapInst;
