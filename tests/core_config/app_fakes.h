#pragma once

#include <cstdint>

extern int g_fakePairCount; // -1: the configuration's pair count
extern uint32_t g_fakeRemoteNameLap;
extern uint32_t g_fakeRemoteNameUapNap;
extern int g_fakeRemoteNameCalls;
