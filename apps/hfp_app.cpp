// The hands-free application's operations without an application instance:
// nothing is connected, nothing is started, queries answer "idle".
#include "apps/hfp_app.h"

#include "core/dovra_log.h"

uint16_t hfpAppQueue = 0xFFFF;
HfpAppInst *g_instData_hfp = nullptr;
uint8_t hfpConnectPending = 0;
uint8_t hfp_connect_reported[2] = {0, 0};
int g_phonetype = 0;

int hfp_connect(uint32_t lap, uint32_t uapNap, int newConnection)
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
    return HFP_CONNECT_REFUSED;
}

void hfp_connect_last()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_disconnect()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

int hfp_IsConnected()
{
    return 0;
}

int getHfpConnect_state()
{
    return 0;
}

int getHfpAudio_state()
{
    return HFP_AUDIO_OFF;
}

int getHfpTalking_state()
{
    return 0;
}

int hfp_IsAutoAnswer()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
    return 0;
}

int hfp_SetAutoAnswer(int seconds)
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
    return -1;
}

void hfp_Dail(const char *number, int length)
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_ReDail()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_AcceptIncoming()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_HangUp()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_HangUpWait()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_HangUpCurAcceptWait()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_HoldCurAcceptWait()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_Meeting()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_Transfer()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_TransferBack()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void hfp_TransmitDTMFCode(char code)
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

// Hands-free is never connected here, so the resynchronisation never goes out.
void cind_sender()
{
    DLOGD("%s hfp not connected, skip AT+CIND?\n", __func__);
}

void at_send_cmd(const char *at)
{
    DLOGD("%s hfp not connected, drop AT command\n", __func__);
}
