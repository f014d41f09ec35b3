// The test build's stand-in for the connection manager: it registers with the
// device manager, takes request lines on a UNIX socket under HU_ROOT and
// records every primitive that reaches it or the hands-free application's
// queue, one line each, in a file the integration rig reads.
#pragma once

#include <cstdint>
#include <string>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

// Folder under HU_ROOT holding the request socket and the record.
#define STANDIN_DIR "/dmtest"
#define STANDIN_SOCK_NAME "cm.sock"
#define STANDIN_RECORD_NAME "record.txt"

// Class of the request lines the socket thread posts to the stand-in's own queue.
constexpr MsgClass CLASS_STANDIN_LINE = 0x7E01;

// Task entry points of the stand-in rows.
void standinCmInit(void **inst);
void standinCmHandler(void **inst);
void standinCmDeinit(void **inst);
void standinHfpHandler(void **inst);

// ---- record (standin_record.cpp) -------------------------------------------------
// Opens (truncates) the record file; 0 on success.
int standinRecordOpen();
void standinRecordClose();
// One line: the receiving queue's name, the primitive's name and fields, its bytes.
void standinRecordPrim(const char *queue, MsgClass cls, const void *prim);
// A free-form line (request answers, notes).
void standinRecordText(const std::string &line);
// The line standinRecordPrim writes, and a line written as given.
std::string standinPrimText(const char *queue, MsgClass cls, const void *prim);
void standinRecordLine(const std::string &line);
// Bytes as lower-case hex digits.
std::string standinHex(const uint8_t *p, size_t n);

// ---- BNEP (standin_bnep.cpp) ----------------------------------------------------------
// Records a BNEP primitive and frees it.
void standinBnepPrim(void *prim);

// The line standinRecordPrim writes, and a line written as given.
std::string standinPrimText(const char *queue, MsgClass cls, const void *prim);
void standinRecordLine(const std::string &line);

// ---- requests (standin_requests.cpp) -----------------------------------------------
// Carries out one request line; "" on success, else the reason.
std::string standinRequest(const std::string &line);

// ---- the request socket (standin_socket.cpp) -------------------------------------------
// Starts the listening thread; each line read is posted to `queue`.
int standinSocketStart(QueueId queue);
void standinSocketStop();
// Answers the client whose line is being handled.
void standinSocketReply(const std::string &line);

// ---- addresses ---------------------------------------------------------------
// "NN:NN:UU:LL:LL:LL" (NAP, UAP, LAP most significant first), as the emulator and Bumble print it.
std::string standinAddrText(const BdAddr &a);
bool standinAddrParse(const std::string &text, BdAddr *out);
