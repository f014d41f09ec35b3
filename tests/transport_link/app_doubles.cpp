// Answers of the applications, the command channel and the configuration
// that the HCI layer and the bring-up read, set by the tests.
#include "app_doubles.h"

#include <atomic>
#include <cstdint>

#include "core/config_store.h"
#include "stack/common/bd_addr.h"

int g_testHfpConnected = 0;
BdAddr sppConnectAddr = {0, 0, 0};
std::atomic<uint8_t> g_btClosed{0};
uint16_t cmQueue = 0xFFFF;
// The device manager's queues and the SPP acknowledgement flag it sets.
uint16_t dmQueue = 0xFFFF;
uint16_t dmHciQueue = 0xFFFF;
uint16_t dmAclQueue = 0xFFFF;
uint16_t hfpAppQueue = 0xFFFF;
// L2CAP's queues, which its data path and the DM's hand-offs post to.
uint16_t l2capQueue = 0xFFFF;
uint16_t l2capRouterQueue = 0xFFFF;
uint16_t l2capDmQueue = 0xFFFF;
uint16_t sdpQueue = 0xFFFF;   // the SDP request library posts here
// RFCOMM's queues, which its tasks and request library post to.
uint16_t rfcQueue = 0xFFFF;
uint16_t rfcRouterQueue = 0xFFFF;
uint16_t rfcL2capQueue = 0xFFFF;
uint16_t rfcDmQueue = 0xFFFF;
std::atomic<uint32_t> sppAckFlag{0};

int hfp_IsConnected()
{
    return g_testHfpConnected;
}

int dovra_read_configure(int, void *, int)
{
    return -1;
}

// The SDP server's Android Auto rule asks for these; no SPP link exists here.
int spp_is_connected()
{
    return 0;
}

int disconnect_lastspp()
{
    return 0;
}
