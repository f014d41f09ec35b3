// Multiplexer commands, carried in UIH frames on DLCI 0: type byte (type << 2
// | C/R << 1 | EA), EA length field, value.
#pragma once

#include <cstdint>

// Command types (the type byte without C/R and EA).
constexpr uint8_t RFC_MCC_PN = 0x20;
constexpr uint8_t RFC_MCC_MSC = 0x38;
constexpr uint8_t RFC_MCC_RPN = 0x24;
constexpr uint8_t RFC_MCC_RLS = 0x14;
constexpr uint8_t RFC_MCC_TEST = 0x08;
constexpr uint8_t RFC_MCC_FCON = 0x28;
constexpr uint8_t RFC_MCC_FCOFF = 0x18;
constexpr uint8_t RFC_MCC_NSC = 0x04;

constexpr uint8_t RFC_PN_LEN = 8;
constexpr uint8_t RFC_RPN_LEN = 8;
// CL/I nibble asking (command) or granting (response) credit-based flow.
constexpr uint8_t RFC_PN_CL_CREDIT_CMD = 0xF0;
constexpr uint8_t RFC_PN_CL_CREDIT_RSP = 0xE0;
constexpr uint8_t RFC_PN_MAX_CREDITS = 7;

// Modem-signal flags of the primitives.
constexpr uint8_t RFC_MODEM_RTC = 0x01;
constexpr uint8_t RFC_MODEM_RTR = 0x02;
constexpr uint8_t RFC_MODEM_IC = 0x04;
constexpr uint8_t RFC_MODEM_DV = 0x08;
constexpr uint8_t RFC_MODEM_FC = 0x10;

// One decoded command; value points into the frame it came from.
struct RfcMcc {
    uint8_t typeByte; // as received
    uint8_t type;     // typeByte >> 2
    uint8_t cr;       // 1 command, 0 response
    uint16_t len;
    const uint8_t *value;
};

struct RfcPn {
    uint8_t dlci;
    uint8_t cl; // CL/I byte: 0xF0 / 0xE0 for credit-based flow, else 0
    uint8_t priority;
    uint16_t maxFrame;
    uint8_t credits;
};

struct RfcMsc {
    uint8_t dlci;
    uint8_t signals;  // primitive flags RFC_MODEM_*
    uint8_t hasBreak;
    uint8_t breakValue;
};

// Port settings in the primitives' order and units.
struct RfcPortSettings {
    uint8_t baud;      // RPN baud index: 0 2400 ... 3 9600 ... 8 230400
    uint8_t dataBits;  // 0 5 bits ... 3 8 bits
    uint8_t stopBits;  // 0 one, 1 one and a half
    uint8_t parity;    // 0 none, 1 on
    uint8_t parityType;
    uint8_t flowControl;
    uint8_t xon;
    uint8_t xoff;
    uint16_t mask;
};

struct RfcRpn {
    uint8_t dlci;
    uint8_t query; // only the DLCI byte was sent
    RfcPortSettings port;
};

struct RfcRls {
    uint8_t dlci;
    uint8_t status;
};

// Decodes the type, length and value of the command that fills the
// information field (n bytes); 0 when any of them runs past its end.
int rfcMccParse(const uint8_t *info, uint16_t n, RfcMcc *out);

// Value decoders: 0 when the value is too short for the command.
int rfcPnDecode(const RfcMcc *m, RfcPn *out);
int rfcMscDecode(const RfcMcc *m, RfcMsc *out);
int rfcRpnDecode(const RfcMcc *m, RfcRpn *out);
int rfcRlsDecode(const RfcMcc *m, RfcRls *out);
// DLCI named by the value of PN, MSC, RPN or RLS; -1 when the value is empty.
int rfcMccDlci(const RfcMcc *m);

// Encoders: write type, length and value into out; return the bytes
// written. cr: 1 command, 0 response. Buffers of RFC_MCC_MAX_FIXED bytes
// take every command but Test.
constexpr uint16_t RFC_MCC_MAX_FIXED = 2 + RFC_RPN_LEN;
uint16_t rfcPnEncode(uint8_t *out, uint8_t cr, const RfcPn *pn);
uint16_t rfcMscEncode(uint8_t *out, uint8_t cr, const RfcMsc *msc);
// query: only the DLCI byte.
uint16_t rfcRpnEncode(uint8_t *out, uint8_t cr, const RfcRpn *rpn);
uint16_t rfcRlsEncode(uint8_t *out, uint8_t cr, const RfcRls *rls);
// Test command or response around n data bytes; out holds n + 3 bytes.
uint16_t rfcTestEncode(uint8_t *out, uint8_t cr, const uint8_t *data, uint16_t n);
// FCon, FCoff: type and an empty value.
uint16_t rfcEmptyMccEncode(uint8_t *out, uint8_t type, uint8_t cr);
// NSC response naming the type byte of the command not supported.
uint16_t rfcNscEncode(uint8_t *out, uint8_t rejectedTypeByte);

// Settings a port query is answered with: the given baud index, 8 data
// bits, 1 stop bit, no parity, no flow control, XON 0x11, XOFF 0x13, every
// parameter named in the mask.
void rfcPortDefaults(uint8_t baud, RfcPortSettings *out);

// Modem status byte on air <-> primitive flags.
uint8_t rfcModemToWire(uint8_t signals);
uint8_t rfcModemFromWire(uint8_t wire);
