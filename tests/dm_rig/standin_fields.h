// How the stand-in's record describes a primitive: its name, its size and
// the fields written out one by one. The device manager's table lives in
// standin_record.cpp; the layers above keep theirs in files of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/scheduler/sched.h"

namespace standin {

enum Kind : uint8_t {
    U8,
    U16,
    U32,
    I8,
    ADDR,
    HEX8,
    KEY16,
    TEXT32,
    // A pointer at the field's offset to as many bytes as the 16-bit field at lenOff says, as hex.
    BYTES,
};

} // namespace standin

struct StandinField {
    const char *name;
    uint16_t off;
    standin::Kind kind;
    uint16_t lenOff = 0;
};

constexpr int STANDIN_FIELDS_MAX = 10;

struct StandinPrimDesc {
    PrimType type;
    const char *name;
    uint16_t size;
    StandinField fields[STANDIN_FIELDS_MAX];
};

#define STANDIN_FIELD(S, m, k) {#m, (uint16_t)offsetof(S, m), standin::k}
#define STANDIN_BYTES(S, m, len) {#m, (uint16_t)offsetof(S, m), standin::BYTES, (uint16_t)offsetof(S, len)}
#define STANDIN_PRIM(t, n, S, ...) {t, n, (uint16_t)sizeof(S), {__VA_ARGS__}}

// The descriptions of CLASS_L2CAP and CLASS_SDP primitives (null when not described).
const StandinPrimDesc *standinL2capDesc(PrimType type);
const StandinPrimDesc *standinSdpDesc(PrimType type);
