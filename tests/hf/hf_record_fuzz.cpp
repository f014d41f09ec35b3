// Input: the phone's answers to the four attributes the manager reads of its
// gateway record (0x0311, 0x0301, 0x0100, 0x0009), as bytes separated by
// 0xFE 0xFE. Each answer is a buffer of exactly its size, so a read past it
// is caught by AddressSanitizer; the set-up then starts with what was read.
#include <cstdint>
#include <cstring>

#include "tests/hf/hf_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<hfrig::Bytes> answers(1);
    for (size_t i = 0; i < size; ++i) {
        if (i + 1 < size && data[i] == 0xFE && data[i + 1] == 0xFE && answers.size() < 4) {
            answers.emplace_back();
            ++i;
            continue;
        }
        answers.back().push_back(data[i]);
    }
    hfrig::Rig rig;
    rig.activate();
    rig.connectIn(hfrig::HF_CHANNEL);
    rig.readRecordRaw(answers);
    rig.sent();
    rig.phone("\r\nOK\r\n");
    for (const hfrig::Msg &m : rig.app())
        if (m.type() == HF_SERVICE_CONNECT_IND && std::strlen(m.as<HfServiceConnectInd>()->name) > 40)
            __builtin_trap();
    return 0;
}
