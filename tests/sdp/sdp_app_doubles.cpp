// The SPP and hands-free answers the SDP server reads, set by the tests.
#include "sdp_app_doubles.h"

int g_sdpTestSppConnected = 0;
int g_sdpTestHfpConnected = 0;
int g_sdpTestSppDisconnects = 0;
BdAddr sppConnectAddr = {0, 0, 0};

int spp_is_connected()
{
    return g_sdpTestSppConnected;
}

int hfp_IsConnected()
{
    return g_sdpTestHfpConnected;
}

int disconnect_lastspp()
{
    return ++g_sdpTestSppDisconnects;
}
