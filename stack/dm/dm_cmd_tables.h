// Constant tables of the device manager's command handling: the downstream
// dispatch by group and OCF, the aliases of newer HCI commands, and the
// answers (completion numbering and the confirmations of by-address
// commands) by opcode.
#pragma once

#include <cstddef>
#include <cstdint>

// What task 0 does with an HCI pass-through primitive.
enum DmRoute : uint8_t {
    DM_ROUTE_DROP,        // freed
    DM_ROUTE_SEND,        // dmSendHciCommand
    DM_ROUTE_BY_ADDR,     // dmSendHciCommandByAddr, status 2 without ACL
    DM_ROUTE_CACHE,       // dmSendHciCommandWithCache
    DM_ROUTE_ACL_MODE,    // the ACL side's mode-change requests
    DM_ROUTE_ACL_ROLE,    // the held role switch
    DM_ROUTE_ACL_POLICY,  // the link-policy write
    DM_ROUTE_HOST_FLOW,   // Set Controller To Host Flow Control
};

// The route of an HCI pass-through type (0x0401-0x18FF); DM_ROUTE_DROP for
// an OCF of 0 or beyond its group's table.
DmRoute dmHciRoute(uint16_t type);

struct DmAlias {
    uint16_t alias;
    uint16_t opcode;
    uint8_t byAddr;
};
// The alias entry of a 0x70xx type, null when it has none.
const DmAlias *dmAliasLookup(uint16_t type);

// The upstream answer belonging to an opcode.
enum : uint8_t {
    DM_ANSWER_BY_ADDR = 0x01,  // the pending primitive's address follows the status
    DM_ANSWER_EVENT = 0x02,    // the result comes as an event: no completion answer
};
struct DmAnswerDef {
    uint16_t opcode;
    uint16_t type;       // upstream primitive type
    uint16_t size;       // upstream primitive size
    uint8_t flags;
    uint8_t retOffset;   // where the decoded return record goes
    uint8_t retSize;     // bytes of the decoded return record (0 none)
};
const DmAnswerDef *dmAnswerLookup(uint16_t opcode);

// 1 when a successful Command Status leaves the command awaiting its event.
int dmAwaitsEvent(uint16_t opcode);
// 1 when `opcode` is the command that event `code` answers (handle-matched).
int dmEventAnswers(uint8_t code, uint16_t opcode);
