// The phone-book server manager as the only real task: every other task of
// the table records what it is sent. The scheduler runs on a test clock;
// the rig plays the connection manager and the OBEX client by posting
// upstream primitives to pbapServerQueue, and reads back what the manager
// asked of the connection manager, sent on air and told its user.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/scheduler/sched.h"
#include "profiles/pse_prim.h"
#include "tests/obex/obex_bytes.h"
#include "tests/task_rig/task_rig.h"

namespace pserig {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t CHANNEL = 9;
constexpr uint8_t LINK = 2;
constexpr uint32_t RECORD = 0x10010;
constexpr uint32_t CONNECTION_ID = LINK * 256 + CHANNEL;
extern const BdAddr CLIENT;
extern const Bytes TARGET;

using Msg = taskrig::Msg;

// ---- OBEX packets as a client writes them ----------------------------------------
using obexbytes::cat;
using obexbytes::header;
using obexbytes::packet;
using obexbytes::u16;
using obexbytes::ucs2;
Bytes connectionIdHeader(uint32_t id);
Bytes typeHeader(const std::string &type); // with its NUL
// Application Parameters from (tag, value) triples.
Bytes appParams(const std::vector<std::pair<uint8_t, Bytes>> &triples);
Bytes connectPacket(uint16_t maxPacket, const Bytes &headers);
// RFC 1321 MD5 of nonce ":" password, from nettle directly.
Bytes md5Digest(const Bytes &nonce, const std::string &password);
// The ASCII text of a UCS-2 value (high bytes dropped), up to its NUL.
std::string ascii(const uint8_t *ucs2, uint32_t n);

class Rig : public taskrig::TaskRig {
public:
    Rig();

    void user(void *msg) { post(msg, PSE_PRIM); }

    // Channel registered, record registered, listening.
    void activate(uint8_t option0311 = 3, uint8_t repositories = 3);
    // A client's RFCOMM link comes up: Linked.
    void connectIn(uint16_t frameSize = 1012);
    // Bytes from the client in one RFCOMM block.
    void client(const Bytes &bytes);
    // The OBEX packets sent since the last call, joined from their pieces,
    // each piece confirmed. With confirm false the pieces stay unconfirmed.
    std::vector<Bytes> sent(bool confirm = true);
    // Linked, then a CONNECT accepted with the user's maximum: Serving.
    void open(uint16_t userMax = 0x2000);
    void linkLost();

private:
    Bytes partial_;
};

} // namespace pserig
