// Input: records for the voice path of one call, each {kind byte, ...}:
// kind % 5 is
//   0 a SCO packet {status flags (low 2 bits), length, that many data bytes
//     (as many as are left)}, through the receive hook;
//   1 the call state {b_talking, b_call_another};
//   2 a captured frame {microphone byte}, a 10 ms microphone and reference
//     frame filled with it;
//   3 a played frame;
//   4 the SCO packet length {0: 48, else 120}, with a concealment reset.
// Every packet goes back to the controller with its own length and no
// status flags; nothing is read or written outside the packet and frames.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "apps/apm_webrtc.h"
#include "apps/hfp_inst.h"
#include "apps/hfp_voice.h"
#include "apps/sco_plc.h"
#include "platform/android_log.h"
#include "transport/bringup.h"

namespace {

// The echo canceller is the library's, not a parser: a stand-in keeps runs fast.
alignas(16) char s_engine[16];
ApmEngine *fake_create()
{
    return reinterpret_cast<ApmEngine *>(s_engine);
}
void fake_destroy(ApmEngine *) {}
int fake_frame(ApmEngine *, const int16_t *)
{
    return 0;
}
int fake_set(ApmEngine *, int)
{
    return 0;
}
int fake_process(ApmEngine *, int16_t *)
{
    return 0;
}
int fake_level(ApmEngine *)
{
    return 0;
}
const ApmOps FAKE_OPS = {fake_create, fake_destroy, fake_frame, fake_set, fake_set, fake_process, fake_level};

int hook_ok(void *)
{
    return 0;
}

// The stop's waits for a device start are real time only.
void no_sleep(unsigned) {}

int s_expectLen = -1;
int sink(uint8_t *pkt)
{
    uint16_t word = (uint16_t)(pkt[0] | (pkt[1] << 8));
    if ((word & 0x3000) != 0 || pkt[2] != s_expectLen)
        abort();
    free(pkt);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    apm_set_ops(&FAKE_OPS);
    apm_set_sco_sender(sink);
    apm_set_sleep(no_sleep);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto inst = std::make_unique<HfpAppInst>();
    inst->b_talking = HF_CALLSTATUS_TALKING;
    g_instData_hfp.store(inst.get());
    sco_packet_len = SCO_PACKET_LEN_A;
    sco_plc_reset();
    ApmHooks hk{};
    hk.start = hook_ok;
    hk.stop = hook_ok;
    apm_start(&hk);
    size_t i = 0;
    while (i < size) {
        uint8_t kind = data[i++] % 5;
        if (kind == 0 && i + 2 <= size) {
            int flags = data[i] & 3;
            int len = data[i + 1];
            i += 2;
            int have = (int)(size - i) < len ? (int)(size - i) : len;
            uint8_t *p = static_cast<uint8_t *>(malloc(3 + (size_t)len));
            p[0] = 0x01;
            p[1] = (uint8_t)(flags << 4);
            p[2] = (uint8_t)len;
            memset(p + 3, 0, (size_t)len);
            memcpy(p + 3, data + i, (size_t)have);
            i += (size_t)have;
            s_expectLen = len;
            inComingScoSound(p);
        } else if (kind == 1 && i + 2 <= size) {
            inst->b_talking = data[i] % 4;
            inst->b_call_another = data[i + 1] % 4;
            i += 2;
        } else if (kind == 2 && i < size) {
            int16_t mic[VOICE_FRAME_SAMPLES], ref[VOICE_FRAME_SAMPLES];
            for (int k = 0; k < VOICE_FRAME_SAMPLES; k++) {
                mic[k] = (int16_t)(data[i] * 257 * (k & 1 ? 1 : -1));
                ref[k] = (int16_t)(data[i] * 129);
            }
            i++;
            audio_in(mic, ref, VOICE_FRAME_BYTES);
        } else if (kind == 3) {
            int16_t play[VOICE_FRAME_SAMPLES];
            audio_out(play, VOICE_FRAME_BYTES);
        } else if (kind == 4 && i < size) {
            sco_packet_len = data[i++] ? SCO_PACKET_LEN_B : SCO_PACKET_LEN_A;
            sco_plc_reset();
        } else {
            break;
        }
    }
    apm_stop();
    uint8_t frame[VOICE_FRAME_BYTES];
    audio_out(frame, sizeof(frame));   // let go of the closed call
    g_instData_hfp.store(nullptr);
    return 0;
}
