// Hands-free application and its AT command sender, as the service core
// and the stack see them. Until the application's task keeps an instance,
// every operation answers as it does without one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct HfpAppInst;

extern uint16_t hfpAppQueue;             // task 23; 0xFFFF until registered
extern std::atomic<HfpAppInst *> g_instData_hfp;  // null without an instance
extern std::atomic<uint8_t> hfpConnectPending;  // 1 from hfp_connect until the ACL is up (2)
extern std::atomic<uint8_t> hfp_connect_reported[2];  // connection-reported flags
extern int g_phonetype;                  // 16 = Apple

// Results of hfp_connect.
enum {
    HFP_CONNECT_STARTED = 1,
    HFP_CONNECT_REFUSED = 255,
};

// SCO audio states of getHfpAudio_state.
enum {
    HFP_AUDIO_ON = 1,
    HFP_AUDIO_OFF = 2,
};

// Task 23's entry points.
void StkHfpInit(void **inst);
void StkHfpDeinit(void **inst);
void StkHfpHandler(void **inst);

int hfp_connect(uint32_t lap, uint32_t uapNap, int newConnection);
void hfp_connect_last();
void hfp_disconnect();
int hfp_IsConnected();
int getHfpConnect_state();
int getHfpAudio_state();
int getHfpTalking_state();
int hfp_IsAutoAnswer();
int hfp_SetAutoAnswer(int seconds);
void hfp_Dail(const char *number, int length);
void hfp_ReDail();
void hfp_AcceptIncoming();
void hfp_HangUp();
void hfp_HangUpWait();
void hfp_HangUpCurAcceptWait();
void hfp_HoldCurAcceptWait();
void hfp_Meeting();
void hfp_Transfer();
void hfp_TransferBack();
void hfp_TransmitDTMFCode(char code);
void cind_sender();
void at_send_cmd(const char *at);

// Audio on/off of a connection, posted to hfpAppQueue (class HF_PRIM) by the
// device manager and by the hands-free manager, in one layout; the receiver
// frees it.
enum : uint16_t { HF_AUDIO_EXT_IND = 0x8010 };
struct HF_AUDIO_EXT_IND_T {
    uint16_t type;        // HF_AUDIO_EXT_IND
    uint16_t audio;       // 1 on, 0 off
    uint16_t scoHandle;   // 0xFFFF when off
    uint8_t connIndex;    // the hands-free manager's role; 0 from the device manager
    uint8_t linkType;     // 0 SCO, 2 eSCO; 0 when off
    uint8_t scoIndex;     // the hands-free manager's SCO table index; 0 from the device manager
    uint8_t reserved;
};
static_assert(sizeof(HF_AUDIO_EXT_IND_T) == 10, "HF_AUDIO_EXT_IND_T is 10 bytes");
static_assert(offsetof(HF_AUDIO_EXT_IND_T, scoIndex) == 8, "the SCO table index is byte 8");
