// The AV manager's AVDTP signalling: the application's commands out, the
// received commands checked and passed up, the application's answers out,
// received answers matched to the pending command, and the time-outs.
#pragma once

#include <cstdint>

#include "profiles/av_inst.h"

// Sends a message on the connection's signalling channel, cut to its MTU;
// the message passes to the call.
void avSendSignal(AvInstance *av, uint8_t connection, uint16_t length, uint8_t *message);
// Through the connection's packet queue: one CM_L2CA_DATA_REQ in flight.
void avQueueSignalPacket(AvConnection *c, uint8_t *packet, uint16_t length);
// CM_L2CA_DATA_CFM of the connection's signalling channel.
void avSignalPacketDone(AvConnection *c);
void avFreePacketQueue(AvConnection *c);

// Application requests 5-15 and responses 24-34.
void avSignalCommandHandler(AvInstance *av, void *msg);
void avSignalResponseHandler(AvInstance *av, void *msg);

// A packet of a connection's signalling channel (the packet passes to the call).
void avSignalReceive(AvInstance *av, uint8_t connection, uint8_t *packet, uint16_t length);
// A whole received message (the caller keeps it).
void avSignalMessage(AvInstance *av, uint8_t connection, const uint8_t *message, uint16_t length);

// The timer of a command: argument signal << 8 | label << 4 | index.
void avSignalTimeout(uint16_t arg, void *ptr);
void avStopStreamTimer(AvStream *s);
void avStopConnectionTimer(AvConnection *c);
