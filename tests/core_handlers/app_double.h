// Recording stand-in for the profile applications: every action the command
// handlers ask of them is written to a call log, and every query answers
// what the test set up.
#pragma once

#include <string>
#include <vector>

#include "stack/common/bd_addr.h"

struct AppDoubleReturns {
    int a2dpConnect = 1;
    int a2dpDisconnect = 0;
    int streaming = 0;
    int hfpTalking = 0;
    int hfpConnected = 0;
    int autoConnect = 1;
    int autoAnswer = 0;
    int setAutoConnect = 1;
    int setAutoAnswer = 1;
    int setLocalName = 1;
    int setPincode = 1;
    int deletePairAll = 1;
    int deletePairIndex = 1;
    int entryTest = 0;
    int btActive = 1;
    int sppConnected = 0;
    const char *localName = "HeadUnit";
    const char *pinCode = "1234";
    BdAddr searchAddr[9] = {};
    const char *searchName = "";
};

extern AppDoubleReturns g_appRet;

void app_double_reset();
// Calls in order, e.g. "hfp_connect(001122334455,1)".
std::vector<std::string> app_calls();
std::string app_calls_joined();   // joined with ";"
void app_record(const std::string &call);
