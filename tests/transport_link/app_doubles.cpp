// Answers of the applications, the command channel and the configuration
// that the HCI layer and the bring-up read, set by the tests.
#include "app_doubles.h"

#include <atomic>

#include "core/config_store.h"
#include "stack/common/bd_addr.h"

int g_testHfpConnected = 0;
BdAddr sppConnectAddr = {0, 0, 0};
std::atomic<uint8_t> g_btClosed{0};
uint16_t cmQueue = 0xFFFF;

int hfp_IsConnected()
{
    return g_testHfpConnected;
}

int dovra_read_configure(int, void *, int)
{
    return -1;
}
