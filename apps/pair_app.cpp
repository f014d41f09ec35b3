// The pairing application without an instance: no pairing is started.
#include "apps/pair_app.h"

#include "core/dovra_log.h"

uint16_t scAppQueue = 0xFFFF;
int sc_obd_pair_flag = 0;

// The PIN is never logged.
void pairBt(BdAddr addr, const char *pin)
{
    DLOGD("%s no pairing instance, " BDADDR_FMT " not paired\n", __func__, BDADDR_ARGS(addr));
}

void unpairBt(BdAddr addr)
{
    DLOGD("%s no pairing instance, " BDADDR_FMT " not unpaired\n", __func__, BDADDR_ARGS(addr));
}
