// Packet-loss concealment of the far-end call voice, one SCO packet per
// frame: the G.711 Appendix I method in 16-bit integer arithmetic (Q12
// weights). Runs on the scheduler thread inside the SCO receive hook; one
// process-wide state.
#pragma once

#include <cstdint>

enum {
    SCO_PLC_HISTORY = 390,      // 3 x maximum pitch + maximum overlap
    SCO_PLC_PITCH_MAX = 120,    // longest period searched (66.7 Hz)
    SCO_PLC_PITCH_DIFF = 80,    // periods 40 to 120
    SCO_PLC_OVERLAP_MAX = 30,   // the output delay (3.75 ms)
    SCO_PLC_CORR_LEN = 160,
    SCO_PLC_CORR_BUF = 280,     // correlation length + maximum pitch
    SCO_PLC_MAX_FRAME = 60,     // samples of the longest SCO packet (120 bytes)
};

// Starts a new call: no loss, silent history, the frame size from the
// SCO packet length (sco_packet_len / 2, at most SCO_PLC_MAX_FRAME).
void sco_plc_reset();
// Samples per frame taken at the last reset.
int sco_plc_frame_size();
// An intact packet: `frame` (frame-size samples) becomes the delayed output.
void sco_plc_good_frame(int16_t *frame);
// A lost packet: `frame` is filled with the concealment output.
void sco_plc_lost_frame(int16_t *frame);

// Inner steps, exposed for their tests.
int sco_plc_pitch_search();
uint32_t plc_isqrt(uint32_t x);
int sco_plc_lost_count();   // erasecnt
