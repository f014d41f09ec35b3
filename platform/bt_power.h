// Stand-in for the board's Bluetooth enable line, a sysfs node on the head
// unit ("/sys/class/sensor_i2c/bt"): here a plain file under the root that
// holds the last value written ("0" or "1").
#pragma once

#define PLAT_BT_POWER_NODE "/sys/class/sensor_i2c/bt"

// Writes "1" or "0" to the node, creating it when missing; 0 on success.
int plat_bt_power_write(int on);

// The value last written, or -1 when the node does not exist.
int plat_bt_power_read();
