// The extended inquiry response data of an inquiry result as the device
// manager hands it up: eight 32-byte blocks, null after the last.
#pragma once

#include <cstdint>

#include "stack/hci/hci_event_decoder.h"

// Bytes of whole significant structures at the start of the data: the walk
// stops at a zero length byte, at a structure ending beyond byte 240 and at
// one whose bytes lie in a missing block.
uint16_t cmInquiryEirLength(uint8_t *const blocks[HCI_EV_NAME_BLOCKS]);
// A new buffer holding the first `length` bytes of the blocks (null for 0).
uint8_t *cmInquiryEirCopy(uint8_t *const blocks[HCI_EV_NAME_BLOCKS], uint16_t length);
