// Field-by-field descriptions of the primitives the stand-in records: each
// layer keeps a const table of rows (type, name, size, fields), and the
// record writes a described primitive as its name and name=value fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/scheduler/sched.h"

enum StandinKind : uint8_t { U8, U16, U32, I8, ADDR, HEX8, KEY16, TEXT32, BYTES, BYTES8, BYTES32, TEXT41, TEXT21, BLOCKS };

struct StandinField {
    const char *name;
    uint16_t off;
    StandinKind kind;
    // BYTES: the field is a pointer to as many bytes as the 16-bit field at lenOff
    // says, written as hex (BYTES8: an 8-bit length, BYTES32: a 32-bit one). TEXT41:
    // a terminated text of at most 40 characters, as hex (TEXT21: 20). BLOCKS: a MsgBlock chain, its bytes as hex.
    uint16_t lenOff = 0;
};

constexpr int STANDIN_FIELDS_MAX = 14;

struct StandinPrimDesc {
    PrimType type;
    const char *name;
    uint16_t size;
    StandinField fields[STANDIN_FIELDS_MAX];
};

#define STANDIN_F(S, m, k) {#m, (uint16_t)offsetof(S, m), k}
#define STANDIN_B(S, m, len) {#m, (uint16_t)offsetof(S, m), BYTES, (uint16_t)offsetof(S, len)}
#define STANDIN_B8(S, m, len) {#m, (uint16_t)offsetof(S, m), BYTES8, (uint16_t)offsetof(S, len)}
#define STANDIN_D(t, n, S, ...) {t, n, (uint16_t)sizeof(S), {__VA_ARGS__}}

// One class's rows.
struct StandinPrimTable {
    MsgClass cls;
    const StandinPrimDesc *rows;
    size_t count;
};

#include <vector>

// The layers' tables beside the device manager's (standin_layers.cpp).
std::vector<const StandinPrimTable *> standinLayerPrimTables();
