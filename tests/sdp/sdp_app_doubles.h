/*
 * Lets tests set the connection answers and read the disconnect count.
 */
#pragma once

#include "apps/hfp_app.h"
#include "apps/spp_app.h"

extern int g_sdpTestSppConnected;
extern int g_sdpTestHfpConnected;
extern int g_sdpTestSppDisconnects;
