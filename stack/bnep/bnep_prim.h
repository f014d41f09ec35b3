// BNEP primitives (CLASS_BNEP): type numbers and layouts of the requests to
// the BNEP task and of what it sends up. Ethernet addresses travel as three
// 16-bit words, each holding two address bytes most significant first, so a
// word leaves big-endian exactly as it sits in a packet header. Data
// pointers own their chains, which pass to the receiver with the message.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/common/msg_block.h"

enum : PrimType {
    BNEP_SET_FLAGS_REQ = 257,
    BNEP_REGISTER_REQ = 258,
    BNEP_CONNECT_REQ = 259,
    BNEP_CONNECT_CFM = 260,
    BNEP_CONNECT_IND = 261,
    BNEP_LISTENER_ADD_REQ = 262,
    BNEP_LISTENER_REMOVE_REQ = 263,
    BNEP_ROLES_IND = 264,
    BNEP_LINK_GONE_IND = 265,
    BNEP_LISTENER_DATA_REQ = 266,
    BNEP_DATA_REQ = 267,
    BNEP_MULTICAST_DATA_REQ = 268,
    BNEP_LISTENER_DATA_IND = 269,
    BNEP_DATA_IND = 270,
    BNEP_LISTENER_MULTICAST_IND = 271,
    BNEP_DISCONNECT_REQ = 273,
    BNEP_DISCONNECT_IND = 274,
    BNEP_IGNORED_275 = 275,
    BNEP_ROLE_SWITCH_IND = 277,
    BNEP_ROLE_CHANGE_IND = 278,
};

// PAN roles (16-bit service UUIDs).
#define BNEP_ROLE_PANU 0x1115
#define BNEP_ROLE_NAP 0x1116
#define BNEP_ROLE_GN 0x1117

// Local and connection role flags.
#define BNEP_F_ANY_PAIR 0x0001
#define BNEP_F_REMOTE_NAP 0x0002
#define BNEP_F_REMOTE_GN 0x0004
#define BNEP_F_REMOTE_PANU 0x0008
#define BNEP_F_LOCAL_NAP 0x0020
#define BNEP_F_LOCAL_GN 0x0040
#define BNEP_F_LOCAL_PANU 0x0080
#define BNEP_F_NO_LISTENERS 0x0100
#define BNEP_F_ALL_TO_USER 0x0200
#define BNEP_F_NOT_TO_USER 0x0400
#define BNEP_F_SINGLE 0x4000
#define BNEP_F_ACCEPT 0x8000
#define BNEP_F_REMOTE_ROLES (BNEP_F_REMOTE_NAP | BNEP_F_REMOTE_GN | BNEP_F_REMOTE_PANU)
#define BNEP_F_LOCAL_ROLES (BNEP_F_LOCAL_NAP | BNEP_F_LOCAL_GN | BNEP_F_LOCAL_PANU)
#define BNEP_F_USER_BITS (BNEP_F_NO_LISTENERS | BNEP_F_ALL_TO_USER | BNEP_F_NOT_TO_USER)

// First address word of a listen request and of a free listener slot.
#define BNEP_LISTEN_WORD 0x0B0F
// Connection id of a data request that lets the destination choose.
#define BNEP_ID_BY_DESTINATION 1

// BnepConnectCfm results.
#define BNEP_CFM_OK 0
#define BNEP_CFM_ROLES_INVALID 1
#define BNEP_CFM_NO_MEMORY 2
#define BNEP_CFM_ROLES_NOT_ALLOWED 3
#define BNEP_CFM_BUSY 4

// BnepConnectInd statuses beside the L2CAP results.
#define BNEP_IND_INITIATOR 0x0000
#define BNEP_IND_RESPONDER 0xFFFF
#define BNEP_IND_LINK_LOST 0xDDDE
#define BNEP_IND_SETUP_TIMEOUT 0xEEEE
#define BNEP_IND_SETUP_REFUSED 0xDDB2
#define BNEP_IND_GONE 0xDDAB
#define BNEP_IND_GONE_ROLE_SWITCH 0xDDA5

// BnepDisconnectInd reasons.
#define BNEP_REASON_PEER 256
#define BNEP_REASON_USER 257
#define BNEP_REASON_LINK 258

struct EtherAddr {
    uint16_t w[3];
};

// ---- downward ----------------------------------------------------------------

struct BnepSetFlagsReq { PrimType type; uint16_t flags; uint16_t queue; };
struct BnepRegisterReq { PrimType type; EtherAddr addr; uint16_t flags; uint16_t queue; };
struct BnepConnectReq { PrimType type; uint32_t roleFlags; EtherAddr addr; };
// Listener add (262) and remove (263).
struct BnepListenerReq { PrimType type; uint16_t queue; uint16_t protocol; EtherAddr addr; };
struct BnepListenerDataReq { PrimType type; uint16_t id; uint16_t protocol; EtherAddr addr; MsgBlock *data; };
// Data (267) and multicast data (268).
struct BnepDataReq {
    PrimType type;
    uint16_t id;
    uint16_t protocol;
    EtherAddr dst;
    EtherAddr src;
    MsgBlock *data;
};
struct BnepDisconnectReq { PrimType type; uint16_t flags; uint16_t id; };
struct BnepRoleSwitchInd { PrimType type; EtherAddr addr; uint8_t result; };

// ---- upward ------------------------------------------------------------------

struct BnepConnectCfm { PrimType type; uint16_t result; };
struct BnepConnectInd {
    PrimType type;
    uint16_t status;
    uint16_t id;
    EtherAddr addr;
    uint16_t remoteRole;
    uint16_t localRole;
};
struct BnepRolesInd { PrimType type; uint16_t queue; uint16_t remoteRole; uint16_t localRole; };
struct BnepLinkGoneInd { PrimType type; uint16_t queue; };
// Listener data (269) and listener multicast (271): the Ethernet frame
// (destination, source, protocol type, payload).
struct BnepListenerDataInd { PrimType type; uint16_t queue; MsgBlock *data; };
struct BnepDataInd {
    PrimType type;
    uint16_t id;
    uint16_t protocol;
    EtherAddr dst;
    EtherAddr src;
    MsgBlock *data;
};
struct BnepDisconnectInd { PrimType type; uint16_t id; uint16_t reason; };
struct BnepRoleChangeInd { PrimType type; uint16_t remoteRole; uint16_t localRole; };

// Device address as an Ethernet address and back.
EtherAddr bnepEtherFromBdAddr(const BdAddr *addr);
BdAddr bnepBdAddrFromEther(const EtherAddr *addr);
bool bnepEtherEqual(const EtherAddr &a, const EtherAddr &b);
// Group (multicast or broadcast) address: the first byte's low bit.
inline bool bnepEtherIsGroup(const EtherAddr &a) { return (a.w[0] & 0x0100) != 0; }

// Frees a BNEP primitive with the chain it owns, either direction.
void bnepFreePrim(void *prim);
