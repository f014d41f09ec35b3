// The SPP application without an instance: no SPP link is made or used.
#include "apps/spp_app.h"

#include "core/dovra_log.h"

uint16_t sppAppQueue = 0xFFFF;
BdAddr sppConnectAddr = {};
std::atomic<uint32_t> sppAckFlag{0};

int connect_spp(BdAddr addr)
{
    DLOGE("%s error: :sppAppInst == NULL", __func__);
    return 0;
}

int connect_spp_uuid(BdAddr addr, const uint8_t uuid[SPP_UUID_SIZE])
{
    DLOGE("%s error: :sppAppInst == NULL", __func__);
    return 0;
}

void disconnect_spp(int index)
{
    if (index < 0 || index >= SPP_APP_INSTANCES) {
        DLOGE("%s error: invalid SPP index %d\n", __func__, index);
        return;
    }
    DLOGE("%s error: :sppAppInst == NULL", __func__);
}

int disconnect_lastspp()
{
    DLOGE("%s error: :sppAppInst == NULL", __func__);
    return 0;
}

void send_lastspp_data(int length, const uint8_t *data)
{
    DLOGE("%s error: :sppAppInst == NULL", __func__);
}

void send_spp_data(int index, int length, const uint8_t *data)
{
    if (index < 0 || index >= SPP_APP_INSTANCES) {
        DLOGE("%s error: invalid SPP index %d\n", __func__, index);
        return;
    }
    DLOGE("%s error: :sppAppInst == NULL", __func__);
}

int spp_is_connected()
{
    return 0;
}
