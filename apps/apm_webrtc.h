// The voice path's one door to webrtc-audio-processing: an instance set up
// for 8000 Hz mono calls (echo cancellation, noise suppression, adaptive
// digital gain) and the five calls made per 10 ms frame. The voice path
// reaches it through the table below, so that a test can count or replace
// the calls.
#pragma once

#include <cstdint>

struct ApmEngine;   // the library's instance with its frame

struct ApmOps {
    // Create, Initialize (8000 Hz, mono in, out and reverse) and the set-up
    // calls; null when the library refused.
    ApmEngine *(*create)();
    void (*destroy)(ApmEngine *apm);
    // The frame calls; `frame` is 80 samples; process_stream works in place.
    int (*analyze_reverse)(ApmEngine *apm, const int16_t *frame);
    int (*set_stream_delay_ms)(ApmEngine *apm, int ms);
    int (*set_stream_analog_level)(ApmEngine *apm, int level);
    int (*process_stream)(ApmEngine *apm, int16_t *frame);
    int (*stream_analog_level)(ApmEngine *apm);
};

// The library's own calls.
extern const ApmOps APM_WEBRTC_OPS;

// The table the voice path uses (the library's unless replaced).
const ApmOps *apm_ops();
// Replaces the table; null restores the library's. Not while a call runs.
void apm_set_ops(const ApmOps *ops);
