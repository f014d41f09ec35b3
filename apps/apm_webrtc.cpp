// webrtc-audio-processing 0.3 behind the voice path's table. Each engine
// keeps its own AudioFrame, so that a frame call allocates nothing.
#include "apps/apm_webrtc.h"

#include <atomic>
#include <cstring>
#include <new>

#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

// Wraps one webrtc::AudioProcessing instance and a reusable frame, and offers them to the voice
// path as the APM_WEBRTC_OPS table. create builds and configures the instance, and destroy takes
// both apart. Far-end samples go through analyze_reverse and near-end samples through
// process_stream, both by way of the same frame, so these two calls must not overlap on one
// engine. The stream delay has to be set before process_stream, because echo cancellation is on.
// apm_ops hands out the current table, which apm_set_ops can swap.
struct ApmEngine {
    webrtc::AudioProcessing *apm;
    webrtc::AudioFrame frame;
};

namespace {

constexpr int RATE_HZ = 8000;
constexpr size_t FRAME_SAMPLES = 80;
constexpr int ANALOG_LEVEL_MIN = 0;
constexpr int ANALOG_LEVEL_MAX = 127;

// Rewrites format and samples on every call, since the frame serves both directions; 80 samples at
// 8000 Hz are 10 ms, or 160 bytes.
void load_frame(webrtc::AudioFrame &f, const int16_t *samples)
{
    f.sample_rate_hz_ = RATE_HZ;
    f.num_channels_ = 1;
    f.samples_per_channel_ = FRAME_SAMPLES;
    memcpy(f.data_, samples, FRAME_SAMPLES * sizeof(int16_t));
}

ApmEngine *create()
{
    webrtc::AudioProcessing *apm = webrtc::AudioProcessing::Create();
    if (!apm)
        return nullptr;
    ApmEngine *e = new (std::nothrow) ApmEngine;
    if (!e) {
        // No engine owns the instance yet, so it is freed here.
        delete apm;
        return nullptr;
    }
    e->apm = apm;
    using AP = webrtc::AudioProcessing;
    apm->Initialize(RATE_HZ, RATE_HZ, RATE_HZ, AP::kMono, AP::kMono, AP::kMono);
    apm->level_estimator()->Enable(false);
    apm->high_pass_filter()->Enable(true);
    webrtc::EchoCancellation *ec = apm->echo_cancellation();
    ec->enable_metrics(false);
    ec->enable_drift_compensation(false);
    ec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    ec->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
    apm->noise_suppression()->Enable(true);
    webrtc::GainControl *gc = apm->gain_control();
    gc->set_analog_level_limits(ANALOG_LEVEL_MIN, ANALOG_LEVEL_MAX);
    gc->set_mode(webrtc::GainControl::kAdaptiveDigital);
    gc->Enable(true);
    return e;
}

void destroy(ApmEngine *e)
{
    if (!e)
        return;
    // ApmEngine has no destructor that would free the instance, so it goes first, while e can
    // still be read.
    delete e->apm;
    delete e;
}

int analyze_reverse(ApmEngine *e, const int16_t *frame)
{
    load_frame(e->frame, frame);
    return e->apm->AnalyzeReverseStream(&e->frame);
}

int set_stream_delay_ms(ApmEngine *e, int ms)
{
    return e->apm->set_stream_delay_ms(ms);
}

int set_stream_analog_level(ApmEngine *e, int level)
{
    return e->apm->gain_control()->set_stream_analog_level(level);
}

int process_stream(ApmEngine *e, int16_t *frame)
{
    load_frame(e->frame, frame);
    int r = e->apm->ProcessStream(&e->frame);
    // Copied back even when r reports an error; the caller then gets whatever the frame holds.
    memcpy(frame, e->frame.data_, FRAME_SAMPLES * sizeof(int16_t));
    return r;
}

int stream_analog_level(ApmEngine *e)
{
    return e->apm->gain_control()->stream_analog_level();
}

std::atomic<const ApmOps *> s_ops{&APM_WEBRTC_OPS};

} // namespace

const ApmOps APM_WEBRTC_OPS = {
    create, destroy, analyze_reverse, set_stream_delay_ms, set_stream_analog_level, process_stream,
    stream_analog_level,
};

const ApmOps *apm_ops()
{
    return s_ops.load(std::memory_order_acquire);
}

void apm_set_ops(const ApmOps *ops)
{
    // Only the pointer is kept, so a replacement table must outlive its use.
    s_ops.store(ops ? ops : &APM_WEBRTC_OPS, std::memory_order_release);
}
