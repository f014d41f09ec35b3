// Vendor-command task (task 10): carries the connection manager's
// vendor-channel requests to the controller (channel 13) and answers the
// CLASS_VENDOR requests straight back to the connection manager.
#pragma once

#include <cstdint>

extern uint16_t vendorCmdQueue;

// Request posted to vendorCmdQueue (CLASS_VENDOR / CLASS_VENDOR2).
struct VendorCmdMsg {
    uint16_t type;    // 0: a request carrying data
    uint8_t *data;    // VendorMsgHeader layout; passes to the receiver
    uint16_t length;  // bytes
};

void vendorCmdTaskInit(void **inst);
void vendorCmdTaskHandler(void **inst);
void vendorCmdTaskDeinit(void **inst);
