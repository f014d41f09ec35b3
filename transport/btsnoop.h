// btsnoop trace of the HCI traffic (version 1, datalink 1002: packets with
// the one-byte UART indicator), written in debug mode once the controller
// bring-up is done. The trace carries link keys and PINs, so the file is
// private to its owner.
#pragma once

#include <cstddef>
#include <cstdint>

#define BTSNOOP_DIR "/data/media/0/dovradebug"
#define BTSNOOP_NAME "btsnoop_hci.log"
#define BTSNOOP_HEADER_LEN 16
#define BTSNOOP_RECORD_HDR_LEN 24
#define BTSNOOP_VERSION 1
#define BTSNOOP_DATALINK_H4 1002
// Microseconds from year 0 to 1970.
#define BTSNOOP_EPOCH_DELTA 0x00DCDDB30F2F8000ULL

enum HciPacketType {
    HCI_PKT_COMMAND = 1,
    HCI_PKT_ACL = 2,
    HCI_PKT_SCO = 3,
    HCI_PKT_EVENT = 4,
};

// Appends one record (when the trace switch is on and the bring-up done).
void save_snoop(uint8_t type, const uint8_t *pkt, uint32_t len, int received);

// Recorded length (indicator included) of a packet of that type, taken from
// its own header; 0 when the type is unknown or the header is not in `len`.
uint32_t btsnoop_record_len(uint8_t type, const uint8_t *pkt, uint32_t len);
// File header and one record to a descriptor: the writer's format, shared
// with the tools that wrap packets for analysers. 0 on success, -1 on error.
int btsnoop_write_header(int fd);
int btsnoop_write_record(int fd, uint8_t type, const uint8_t *pkt, uint32_t pktLen,
                         int received, uint64_t timestampUs);
// Closes the service's trace file (a later record opens a new one).
void btsnoop_close();
