// Received accepts and rejects of own commands, the application's responses
// to received commands, and the lookups the signalling files share.
#pragma once

#include <cstdint>

#include "profiles/av_inst.h"

void avSignalAnswer(AvInstance *av, uint8_t connection, const uint8_t *message, uint16_t length);
void avSendReject(AvInstance *av, uint8_t connection, uint8_t label, uint8_t signal, uint8_t extra, uint8_t error);
// AV_MAX_STREAMS when there is none.
uint8_t avFreeStreamIndex(const AvInstance *av);
uint8_t avStreamBySeid(const AvInstance *av, uint8_t connection, uint8_t localSeid);
