// SPP application: the projection applications' and the bridge clients'
// serial links over the SPP manager's instances.
#pragma once

#include <atomic>
#include <cstdint>

#include "stack/common/bd_addr.h"

enum {
    SPP_APP_INSTANCES = 3,   // SPP indexes 0-2
    SPP_UUID_SIZE = 16,
    SPP_ACK_WAIT_TRIES = 100,
    SPP_ACK_WAIT_US = 10000,
    SPP_HOLD_SIZE = 1012,
    SPP_CONNECT_WAIT_TRIES = 10,   // 1 s each, per busy record
    SPP_RESEND_DELAY_US = 500000,
    SPP_CUR_INDEX_NONE = 0xFF,
};

// Record states.
enum : uint32_t {
    SPP_REC_IDLE = 1,
    SPP_REC_CONNECTED = 2,
    SPP_REC_CONNECTING = 10,
    SPP_REC_ACTIVATING = 11,
    SPP_REC_DEACTIVATING = 12,
};

extern uint16_t sppAppQueue;      // task 30; 0xFFFF until registered
extern BdAddr sppConnectAddr;     // device being connected or connected; zero when none
// Cleared and polled by the command threads, set by the stack on every
// Number Of Completed Packets.
extern std::atomic<uint32_t> sppAckFlag;
extern std::atomic<uint8_t> g_spp_CurIndex;   // SPP_CUR_INDEX_NONE when none

void spp_app_init(void **inst);
void spp_app_deinit(void **inst);
void spp_app_handler(void **inst);

// 1 when a connect request went out. Off the scheduler thread a record
// still connecting is waited for (1 s steps, 10 at most); on it, skipped.
int connect_spp(BdAddr addr);
int connect_spp_uuid(BdAddr addr, const uint8_t uuid[SPP_UUID_SIZE]);
int disconnect_spp(int index);    // 1 when the instance exists
int disconnect_lastspp();         // 1 when a request went out
// 1 when the data went out; 0 when not connected (bridge data is held for
// the next connection) or without an instance.
int send_lastspp_data(int length, const uint8_t *data);
int send_spp_data(int index, int length, const uint8_t *data);
int spp_is_connected();
void startDeactivateandroidauto();
// State of record `index` (0 outside 0-2 or without an instance).
uint32_t spp_record_state(int index);
