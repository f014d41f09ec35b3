// Stand-ins for the device-management application calls of the store.
#include <cstdint>

#include "app_fakes.h"
#include "core/config_store.h"

// Replaces two application calls so that tests can choose the pair count and see the last
// remote-name request; a count of zero or more overrides the stored pairlisttotal.
int g_fakePairCount = -1;
uint32_t g_fakeRemoteNameLap;
uint32_t g_fakeRemoteNameUapNap;
int g_fakeRemoteNameCalls;

int pbap_getPairListCount()
{
    if (g_fakePairCount >= 0)
        return g_fakePairCount;
    return dovra_config_read_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 0);
}

int pbap_readRemoteName(uint32_t lap, uint32_t uapNap)
{
    g_fakeRemoteNameLap = lap;
    g_fakeRemoteNameUapNap = uapNap;
    g_fakeRemoteNameCalls++;
    return 1;
}
