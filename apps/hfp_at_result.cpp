// Result lines of the phone that the hands-free manager hands over as text.
// Until the phone-model handling is built only the final results move the
// AT command sender on.
#include <cstring>

#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "core/dovra_log.h"

namespace {

// The unit up to its NUL or its length, whichever comes first, without
// its surrounding CR LF pairs.
bool unit_is(const HfAtCmdInd *ind, const char *word)
{
    if (!ind->text)
        return false;
    size_t n = strnlen(ind->text, ind->length);
    const char *p = ind->text;
    while (n > 0 && (*p == '\r' || *p == '\n')) {
        p++;
        n--;
    }
    while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n'))
        n--;
    size_t w = strlen(word);
    return n == w && memcmp(p, word, w) == 0;
}

} // namespace

void handleHfAtCmdInd(void *prim)
{
    const HfAtCmdInd *ind = static_cast<const HfAtCmdInd *>(prim);
    if (unit_is(ind, "OK"))
        at_send_ok();
    else if (unit_is(ind, "ERROR"))
        at_send_error();
    else
        DLOGD("%s unit dropped", __func__);
}
