// Cutting received AT bytes into result units. A unit is the text between
// an opening and a closing CR LF pair, or text closed by a pair when a phone
// leaves out the opening one.
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "profiles/hf_at.h"

bool hfAtFrameComplete(const uint8_t *buf, uint32_t length)
{
    uint32_t pairs = 0, text = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = buf[i];
        if (c == 0 || c == '\n')
            continue;
        if (c == '\r') {
            if (i + 1 >= length)
                continue;
            if (buf[i + 1] == '\n') {
                if (++pairs % 2 == 0)
                    text = 0;
            }
            ++i; // the LF, or whatever other byte followed the CR
            continue;
        }
        ++text;
    }
    if (text > 0)
        return length >= 2 && buf[length - 2] == '\r' && buf[length - 1] == '\n';
    return pairs % 2 == 0;
}

uint32_t hfAtFrameUnits(const uint8_t *buf, uint32_t length, HfAtUnitFn fn, void *ctx)
{
    uint32_t start = 0, done = 0;
    bool text = false;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = buf[i];
        if (c == '\r' && i + 1 < length && buf[i + 1] == '\n') {
            uint32_t end = i + 2;
            ++i;
            if (!text) {
                start = end; // an opening pair
                continue;
            }
            uint32_t n = end - start;
            if (n > 0xFFFF)
                n = 0xFFFF; // a unit this long only comes from a capped buffer
            char *unit = static_cast<char *>(sched_alloc(n + 1));
            std::memcpy(unit, buf + start, n);
            unit[n] = 0;
            fn(ctx, unit, (uint16_t)n);
            start = done = end;
            text = false;
            continue;
        }
        if (c == 0 || c == '\n' || c == '\r')
            continue;
        text = true;
    }
    return done;
}
