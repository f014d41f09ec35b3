// Call-control commands of the command channel. Until they are built each
// answers as without an instance.
#include "apps/hfp_app.h"
#include "apps/hfp_inst.h"
#include "core/dovra_log.h"

int hfp_IsAutoAnswer()
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
    return 0;
}

int hfp_SetAutoAnswer(int)
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
    return -1;
}

void hfp_Dail(const char *, int)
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

void hfp_TransmitDTMFCode(char)
{
    DLOGD("%s g_instData_hfp == NULL\n", __func__);
}

void cind_sender()
{
    DLOGD("%s hfp not connected, skip AT+CIND?\n", __func__);
}
