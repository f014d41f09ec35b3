// SPP application, as the service core and the stack see it.
#pragma once

#include <atomic>
#include <cstdint>

#include "stack/common/bd_addr.h"

enum {
    SPP_APP_INSTANCES = 3,   // SPP indexes 0-2
    SPP_UUID_SIZE = 16,
    SPP_ACK_WAIT_TRIES = 100,
    SPP_ACK_WAIT_US = 10000,
};

extern uint16_t sppAppQueue;      // task 30; 0xFFFF until registered
extern BdAddr sppConnectAddr;     // device being connected or connected; zero when none
// Cleared and polled by the command threads, set by the stack on every
// Number Of Completed Packets.
extern std::atomic<uint32_t> sppAckFlag;

int connect_spp(BdAddr addr);
int connect_spp_uuid(BdAddr addr, const uint8_t uuid[SPP_UUID_SIZE]);
void disconnect_spp(int index);
int disconnect_lastspp();
void send_lastspp_data(int length, const uint8_t *data);
void send_spp_data(int index, int length, const uint8_t *data);
int spp_is_connected();
