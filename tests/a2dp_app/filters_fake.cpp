// The filter chain as the application sees it, recording every call: the
// test binary's own definitions, so the chain's module is not linked in.
#include <cstdio>
#include <cstring>
#include <string>

#include "a2dp_app/a2dp_rig.h"

namespace a2dpapp {

// Replaces the filter chain with functions that append a text entry to one shared call list and
// answer with values a test has set in the same object. take() empties that list, so each check
// sees just the calls made since the previous one. Blocks that are returned to the caller are
// fresh sched_alloc copies, so the constant tables stay intact whatever happens to the copy.
FakeFilters &filters()
{
    // Allocated on first use and never deleted, so a late call during static destruction still
    // finds it.
    static FakeFilters &f = *new FakeFilters;
    return f;
}

std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char t[4];
    // A null pointer gives an empty string whatever n is; the bytes 07 06 give "0706".
    for (size_t i = 0; b && i < n; i++) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

std::vector<std::string> FakeFilters::take()
{
    std::vector<std::string> out;
    // Swapping with an empty vector hands the entries over and leaves the list empty in one step.
    out.swap(calls);
    return out;
}

} // namespace a2dpapp

using a2dpapp::filters;

namespace {

const uint8_t kCaps[] = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x20};
const uint8_t kConfig[] = {0x07, 0x06, 0x00, 0x00, 0x12, 0x15, 0x02, 0x35};

uint8_t *copy_of(const uint8_t *b, uint16_t n, uint16_t *length)
{
    uint8_t *c = static_cast<uint8_t *>(sched_alloc(n));
    memcpy(c, b, n);
    *length = n;
    return c;
}

} // namespace

void a2dp_FilterLists() { filters().calls.push_back("lists"); }

void filtersSelect()
{
    filters().calls.push_back("select");
    // Without an application instance the call is still recorded, but there is nowhere to store
    // the count.
    if (A2dpAppInst *inst = a2dpAppInst.load())
        inst->filterCount = 2;
}

int filtersCheck() { return 1; }

int filtersRun(uint8_t opcode)
{
    filters().calls.push_back("run " + std::to_string(opcode));
    // Opcodes 0 to 5 pick their prepared result; larger ones answer 0, which keeps the index below
    // 6.
    return opcode < 6 ? filters().runResult[opcode] : 0;
}

void filtersKill() { filters().calls.push_back("kill"); }
void filtersBroadcast(uint16_t level) { filters().calls.push_back("level " + std::to_string(level)); }

uint8_t *filtersGetConfig(uint16_t *length)
{
    filters().calls.push_back("config");
    return copy_of(kConfig, sizeof kConfig, length);
}

uint8_t filtersSetConfig(const uint8_t *e, uint8_t)
{
    // e[1] counts the bytes after the two leading ones, so a block starting 07 06 is logged as 8
    // bytes. The caller must pass at least those two.
    filters().calls.push_back("set_config " + a2dpapp::hex(e, 2u + e[1]));
    return filters().setConfigResult;
}

uint8_t *filtersGetCaps(uint16_t *length)
{
    filters().calls.push_back("caps");
    return copy_of(kCaps, sizeof kCaps, length);
}

uint8_t *filtersRemoteCaps(const uint8_t *e, uint16_t length, uint8_t *outFlag)
{
    filters().calls.push_back("remote " + a2dpapp::hex(e, length));
    *outFlag = filters().remoteFlag;
    // The flag is written first, so the caller can read it even when the result is null.
    if (!*outFlag)
        return nullptr;
    // The copy's length ends here; the caller gets only the pointer and the flag.
    uint16_t n = 0;
    return copy_of(kConfig, sizeof kConfig, &n);
}

void handleAvStreamDataInd(uint8_t *packet, uint16_t length)
{
    filters().calls.push_back("data " + std::to_string(length));
    // The packet is released here, so the caller must not touch it afterwards.
    pfree(packet);
}

void filtersBgProcess(SchedInstance *) {}
