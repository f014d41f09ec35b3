#pragma once

// 1 makes hfp_IsConnected answer connected.
extern int g_testHfpConnected;
