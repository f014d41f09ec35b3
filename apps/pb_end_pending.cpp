// replaced by the real module at merge
#include <cstdint>
#include <mutex>

#include "apps/pbap_download.h"
#include "core/dovra_log.h"
#include "core/indications.h"

// Ends a phone-book download: the DOVRA_PHONEBOOK_OVER index sets a busy download state to idle
// and reports completion, under a lock so that two concurrent calls cannot both report it.
static std::mutex s_pbSendLock;

int send_pbdataToArm(void *entry, uint32_t index)
{
    if (index > DOVRA_PHONEBOOK_OVER) {
        DLOGE("%s nIndex != DOVRA_PHONEBOOK_OVER\n", __func__);
        return 0;
    }
    std::lock_guard<std::mutex> g(s_pbSendLock);
    if (index == DOVRA_PHONEBOOK_OVER && pbap_GetDownplace() != DOWN_IDLE) {
        DLOGD("%s --Clear the book type --\n", __func__);
        pbap_SetDownplace(DOWN_IDLE);
        send_phone_book_done();
    }
    return 0;
}
