// Control commands: the setup exchange that agrees the roles, filter
// requests (answered unsupported) and the not-understood answer.
#include "stack/bnep/bnep_control.h"

#include "stack/bnep/bnep_state.h"
#include "stack/sdp/sdp_element.h"

namespace {

// Wire values. They must stay contiguous from 0, because bnepControlKnown tests just the upper
// end.
enum : uint8_t {
    CTL_NOT_UNDERSTOOD = 0,
    CTL_SETUP_REQUEST = 1,
    CTL_SETUP_RESPONSE = 2,
    CTL_FILTER_NET_TYPE_SET = 3,
    CTL_FILTER_NET_TYPE_RESPONSE = 4,
    CTL_FILTER_MULTI_ADDR_SET = 5,
    CTL_FILTER_MULTI_ADDR_RESPONSE = 6,
};

enum : uint16_t {
    SETUP_OK = 0,
    SETUP_BAD_DESTINATION = 1,
    SETUP_BAD_SOURCE = 2,
    SETUP_BAD_UUID_SIZE = 3,
    SETUP_NOT_ALLOWED = 4,
};

#define FILTER_UNSUPPORTED 1

uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

void answer(BnepConn *c, uint8_t type, uint16_t code)
{
    const uint8_t pkt[] = {0x01, type, (uint8_t)(code >> 8), (uint8_t)code};
    bnepSendControl(c, pkt, sizeof pkt);
}

// The 16-bit, 32-bit and 128-bit forms of a Bluetooth UUID.
bool valid_uuid_size(uint8_t n) { return n == 2 || n == 4 || n == 16; }

// Returns the response code for the peer's request and fills dst and src once the size is valid.
// The size comes first because it tells where the second UUID starts. The peer's destination is
// our local role, and its source is our remote role.
uint16_t setup_check(BnepConn *c, uint8_t size, const uint8_t *uuids, uint16_t *dst, uint16_t *src)
{
    if (!valid_uuid_size(size))
        return SETUP_BAD_UUID_SIZE;
    *dst = sdpUuidToShort(uuids, size);
    *src = sdpUuidToShort(uuids + size, size);
    if (!bnepLocalRoleBit(*dst))
        return SETUP_BAD_DESTINATION;
    if (!bnepRemoteRoleBit(*src))
        return SETUP_BAD_SOURCE;
    // When the lone connection is already up, a new request is judged by the current device flags
    // instead of those the connection was made with, so a later listen request can widen or narrow
    // the roles.
    bool connected = bnepState(c) == BNEP_ST_CONNECTED;
    uint16_t flags = c->roleFlags;
    if (connected && bnepData->conns == c && !c->next)
        flags = bnepData->flags;
    bool pairOk = (flags & BNEP_F_ANY_PAIR) || *dst == BNEP_ROLE_PANU || *src == BNEP_ROLE_PANU;
    if (!pairOk || !(flags & bnepLocalRoleBit(*dst)) || !(flags & bnepRemoteRoleBit(*src)))
        return SETUP_NOT_ALLOWED;
    // A connection being set up must fit the roles already set; a localRole of 0 means there are
    // none yet.
    if (!connected && bnepData->localRole && (bnepData->localRole != *dst || bnepData->remoteRole != *src))
        return SETUP_NOT_ALLOWED;
    return SETUP_OK;
}

void setup_request(BnepConn *c, uint8_t size, const uint8_t *uuids)
{
    uint16_t dst = 0, src = 0;
    uint16_t code = setup_check(c, size, uuids, &dst, &src);
    // Answered before bnepConnected, so the response is queued ahead of whatever the user sends on
    // hearing of the connection.
    answer(c, CTL_SETUP_RESPONSE, code);
    if (code != SETUP_OK)
        return;
    // A repeated request for the same roles on a connected link is answered but causes no role
    // indication.
    bool changed = bnepData->localRole != dst || bnepData->remoteRole != src;
    bnepData->localRole = dst;
    bnepData->remoteRole = src;
    if (bnepState(c) == BNEP_ST_CONNECTED) {
        if (changed)
            bnepSendRoleChangeInd();
    } else {
        bnepConnected(c);
    }
}

void setup_response(BnepConn *c, uint16_t code)
{
    // Retries can bring several responses. The first one handled moves the connection on or stops
    // the timer, and a response after connecting, or one to a setup we did not start, is ignored.
    if (!(c->state & BNEP_S_OUTGOING) || bnepState(c) != BNEP_ST_SETUP)
        return;
    bnepStopTimer(c);
    if (code == SETUP_OK) {
        bnepConnected(c);
        return;
    }
    // Reported before the drop, which marks the connection quiet.
    bnepSendConnectInd(BNEP_IND_SETUP_REFUSED, c);
    bnepDrop(c);
}

} // namespace

bool bnepControlKnown(uint8_t type) { return type <= CTL_FILTER_MULTI_ADDR_RESPONSE; }

uint16_t bnepControlLength(const uint8_t *cmd, uint16_t length)
{
    if (length < 1)
        return 0;
    // 32 bits wide, so a list length of 65535 gives 65538 and fails the final comparison instead
    // of wrapping to 2.
    uint32_t need;
    switch (cmd[0]) {
    case CTL_NOT_UNDERSTOOD:
        need = 2;
        break;
    case CTL_SETUP_REQUEST:
        // Type, size and two UUIDs: size 2 gives 2 + 2 * 2 = 6 bytes. With the size byte itself
        // absent, need becomes 2 and the result is 0.
        need = length < 2 ? 2 : 2u + 2u * cmd[1];
        break;
    case CTL_SETUP_RESPONSE:
    case CTL_FILTER_NET_TYPE_RESPONSE:
    case CTL_FILTER_MULTI_ADDR_RESPONSE:
        need = 3;
        break;
    case CTL_FILTER_NET_TYPE_SET:
    case CTL_FILTER_MULTI_ADDR_SET:
        // Type, a 2-byte list length and the list: a length of 8 gives 11 bytes.
        need = length < 3 ? 3 : 3u + be16(cmd + 1);
        break;
    default:
        need = length;
        break;
    }
    return need <= length ? (uint16_t)need : 0;
}

// Returns the bytes taken, or 0 when the command is cut short and nothing was done. The length
// check up front is what allows the cases to read their fields without checks of their own.
uint16_t bnepControlIn(BnepConn *c, const uint8_t *cmd, uint16_t length)
{
    uint16_t n = bnepControlLength(cmd, length);
    if (!n)
        return 0;
    bool connected = bnepState(c) == BNEP_ST_CONNECTED;
    switch (cmd[0]) {
    case CTL_NOT_UNDERSTOOD:
    case CTL_FILTER_NET_TYPE_RESPONSE:
    case CTL_FILTER_MULTI_ADDR_RESPONSE:
        break;
    case CTL_SETUP_REQUEST:
        // Even an invalid UUID size has both UUID fields inside the command here, as the length
        // was worked out from that same size byte.
        setup_request(c, cmd[1], cmd + 2);
        break;
    case CTL_SETUP_RESPONSE:
        setup_response(c, be16(cmd + 1));
        break;
    // Outside the connected state a filter request gets no answer, yet its bytes still count as
    // taken.
    case CTL_FILTER_NET_TYPE_SET:
        if (connected)
            answer(c, CTL_FILTER_NET_TYPE_RESPONSE, FILTER_UNSUPPORTED);
        break;
    case CTL_FILTER_MULTI_ADDR_SET:
        if (connected)
            answer(c, CTL_FILTER_MULTI_ADDR_RESPONSE, FILTER_UNSUPPORTED);
        break;
    // The answer echoes the unknown type so that the peer can tell which command was meant.
    default: {
        const uint8_t pkt[] = {0x01, CTL_NOT_UNDERSTOOD, cmd[0]};
        bnepSendControl(c, pkt, sizeof pkt);
        break;
    }
    }
    return n;
}
