// Configuration options as they travel in configuration requests and
// responses (type byte, length byte, value; values little-endian). Shared by
// L2CAP and the layers above that build or read options themselves.
#pragma once

#include <cstdint>

#include "stack/l2cap/l2cap_prim.h"

#define L2CAP_OPTION_MTU 0x01
#define L2CAP_OPTION_FLUSH 0x02
#define L2CAP_OPTION_FLOW 0x03
#define L2CAP_OPTION_HINT 0x80
// Value lengths of the three known options.
#define L2CAP_OPTION_MTU_LEN 2
#define L2CAP_OPTION_FLUSH_LEN 2
#define L2CAP_OPTION_FLOW_LEN 22
// Bytes the writer needs for all three.
#define L2CAP_OPTIONS_MAX 32

// Takes the MTU, flush timeout and flow specification options (each only
// when its declared length holds the value) and returns how many bytes of
// options it did not take. Out values are written only for options found;
// *flags gets their L2CA_OPT_* bits (ored in).
uint16_t l2caParseConfigOptions(const uint8_t *options, uint16_t length, uint16_t *flags, uint16_t *mtu,
                                L2capFlowSpec *flow, uint16_t *flushTimeout);
// Writes the options selected by flags (MTU, flush timeout, flow
// specification, in that order) and returns the bytes written.
uint16_t l2caWriteConfigOptions(uint8_t *buffer, uint16_t flags, uint16_t mtu, const L2capFlowSpec *flow,
                                uint16_t flushTimeout);
// 1 when the options are well formed: MTU, flush timeout and flow
// specification each at most once with their exact lengths, every other
// option within what remains. The outs point at the values found (null when
// absent); *unknown is 1 when a non-hint option of another type is there.
int l2caCheckConfigOptions(const uint8_t *options, uint16_t length, const uint8_t **mtu, const uint8_t **flush,
                           const uint8_t **flow, uint8_t *unknown);
