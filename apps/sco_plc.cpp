// Concealment of lost SCO packets: a lost packet repeats the last pitch
// period of the received signal with smooth overlaps; the synthetic signal
// fades out over the first six losses of a burst and the real one fades
// back in when packets return. Weights are Q12 (4096 = 1.0). The output
// lags the input by the maximum overlap, so that the first loss can blend
// the end of the history into the synthetic period.
#include "apps/sco_plc.h"

#include <cstring>

#include "transport/bringup.h"

namespace {

constexpr int Q12 = 4096;
constexpr int NDEC = 2;                // coarse search step
constexpr int OVERLAP_INCR = 32;       // added to the end overlap per further loss
constexpr int ATTENUATION = 819;       // 0.2 in Q12, lost per loss after the first
constexpr int SCALE_START = 4915;      // 1.2 in Q12: gain of loss n starts at 1.0 - 0.2 (n - 2)
constexpr int MIN_ENERGY = 31;
constexpr int LOST_SILENT = 6;         // from this many earlier losses on, silence
constexpr int SAMPLE_SHIFT = 3;        // samples scaled down before any product

struct PlcState {
    int frameSize;
    int erasecnt;
    int16_t history[SCO_PLC_HISTORY];
    int32_t pitchbuf[SCO_PLC_HISTORY];
    int32_t *pitchbufend;
    int32_t *pitchbufstart;
    int32_t lastq[SCO_PLC_OVERLAP_MAX];
    int pitch;
    int poverlap;
    int poffset;
    int pitchblen;
};

PlcState s_plc = {SCO_PACKET_LEN_A / 2, 0, {}, {}, nullptr, nullptr, {}, 0, 0, 0, 0};

int16_t sat16(int32_t v)
{
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return (int16_t)v;
}

// Q12 weighted sum of two samples, truncated toward zero and saturated.
int16_t blend(int32_t wa, int32_t a, int32_t wb, int32_t b)
{
    int64_t sum = (int64_t)wa * a + (int64_t)wb * b;
    int64_t q = sum / Q12;
    if (q > 32767)
        return 32767;
    if (q < -32768)
        return -32768;
    return (int16_t)q;
}

void sco_plc_overlap_add32(const int32_t *l, const int32_t *r, int32_t *out, int n)
{
    int incr = Q12 / n;
    int lw = Q12 - incr;
    int rw = incr;
    for (int i = 0; i < n; i++) {
        out[i] = blend(lw, l[i], rw, r[i]);
        lw -= incr;
        rw += incr;
    }
}

void sco_plc_overlap_add16(const int16_t *l, const int16_t *r, int16_t *out, int n)
{
    int incr = Q12 / n;
    int lw = Q12 - incr;
    int rw = incr;
    for (int i = 0; i < n; i++) {
        out[i] = blend(lw, l[i], rw, r[i]);
        lw -= incr;
        rw += incr;
    }
}

// Real signal s fades in over synthetic f, the synthetic weight reduced by
// the losses of the burst.
void sco_plc_overlap_add_end(int16_t *s, const int16_t *f, int n)
{
    PlcState &p = s_plc;
    int incr = Q12 / n;
    int gain = Q12 - ATTENUATION * (p.erasecnt - 1);
    if (gain < 0)
        gain = 0;
    int incrg = incr * gain / Q12;
    int fw = (Q12 - incr) * gain / Q12;
    int sw = incr;
    for (int i = 0; i < n; i++) {
        s[i] = blend(fw, f[i], sw, s[i]);
        fw -= incrg;
        sw += incr;
    }
}

void sco_plc_scale(int16_t *frame)
{
    PlcState &p = s_plc;
    int g = SCALE_START - ATTENUATION * p.erasecnt;
    int step = ATTENUATION / p.frameSize;
    for (int i = 0; i < p.frameSize; i++) {
        frame[i] = sat16(g * frame[i] / Q12);
        g -= step;
    }
}

// Appends the frame to the history and returns the samples one frame and
// the maximum overlap before its end.
void sco_plc_save(int16_t *frame)
{
    PlcState &p = s_plc;
    int fs = p.frameSize;
    memmove(p.history, p.history + fs, (SCO_PLC_HISTORY - fs) * sizeof(int16_t));
    memcpy(p.history + SCO_PLC_HISTORY - fs, frame, fs * sizeof(int16_t));
    memcpy(frame, p.history + SCO_PLC_HISTORY - SCO_PLC_OVERLAP_MAX - fs, fs * sizeof(int16_t));
}

void sco_plc_get_synth(int16_t *out, int n)
{
    PlcState &p = s_plc;
    while (n > 0) {
        int l = p.pitchblen - p.poffset;
        if (l > n)
            l = n;
        const int32_t *src = p.pitchbufstart + p.poffset;
        for (int i = 0; i < l; i++)
            out[i] = sat16(src[i]);
        p.poffset += l;
        if (p.poffset == p.pitchblen)
            p.poffset = 0;
        n -= l;
        out += l;
    }
}

} // namespace

uint32_t plc_isqrt(uint32_t x)
{
    uint32_t root = 0;
    uint32_t bit = 1u << 30;
    while (bit > x)
        bit >>= 2;
    while (bit) {
        if (x >= root + bit) {
            x -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

int sco_plc_pitch_search()
{
    const int32_t *target = s_plc.pitchbufend - SCO_PLC_CORR_LEN;
    const int32_t *base = s_plc.pitchbufend - SCO_PLC_CORR_BUF;
    auto at = [](const int32_t *p, int i) { return (int64_t)(p[i] >> SAMPLE_SHIFT); };
    auto score = [](int64_t corr, int64_t energy) {
        if (energy < MIN_ENERGY)
            energy = MIN_ENERGY;
        return corr / (int64_t)plc_isqrt((uint32_t)energy);
    };

    // Coarse: every second sample, every second offset; the last best wins.
    int64_t energy = 0;
    int64_t corr = 0;
    for (int i = 0; i < SCO_PLC_CORR_LEN; i += NDEC) {
        energy += at(base, i) * at(base, i);
        corr += at(base, i) * at(target, i);
    }
    int64_t best = score(corr, energy);
    int bestOff = 0;
    const int32_t *r = base;
    for (int j = NDEC; j <= SCO_PLC_PITCH_DIFF; j += NDEC) {
        energy -= at(r, 0) * at(r, 0);
        energy += at(r, SCO_PLC_CORR_LEN) * at(r, SCO_PLC_CORR_LEN);
        r += NDEC;
        corr = 0;
        for (int i = 0; i < SCO_PLC_CORR_LEN; i += NDEC)
            corr += at(r, i) * at(target, i);
        int64_t s = score(corr, energy);
        if (s >= best) {
            best = s;
            bestOff = j;
        }
    }

    // Fine: every sample around the coarse best; the first best wins.
    int lo = bestOff - 1 < 0 ? 0 : bestOff - 1;
    int hi = bestOff + 1 > SCO_PLC_PITCH_DIFF ? SCO_PLC_PITCH_DIFF : bestOff + 1;
    int fineOff = lo;
    int64_t fineBest = 0;
    for (int j = lo; j <= hi; j++) {
        const int32_t *c = base + j;
        int64_t e = 0;
        int64_t k = 0;
        for (int i = 0; i < SCO_PLC_CORR_LEN; i++) {
            e += at(c, i) * at(c, i);
            k += at(c, i) * at(target, i);
        }
        int64_t s = score(k, e);
        if (j == lo || s > fineBest) {
            fineBest = s;
            fineOff = j;
        }
    }
    return SCO_PLC_PITCH_MAX - fineOff;
}

void sco_plc_reset()
{
    PlcState &p = s_plc;
    p.erasecnt = 0;
    p.pitchbufend = p.pitchbuf + SCO_PLC_HISTORY;
    p.pitchbufstart = p.pitchbufend;
    int fs = sco_packet_len / 2;
    if (fs < 1)
        fs = 1;
    if (fs > SCO_PLC_MAX_FRAME)
        fs = SCO_PLC_MAX_FRAME;
    p.frameSize = fs;
    memset(p.history, 0, sizeof(p.history));
}

int sco_plc_frame_size()
{
    return s_plc.frameSize;
}

int sco_plc_lost_count()
{
    return s_plc.erasecnt;
}

void sco_plc_good_frame(int16_t *frame)
{
    PlcState &p = s_plc;
    if (p.erasecnt) {
        int16_t synth[SCO_PLC_MAX_FRAME];
        int n = p.poverlap + (p.erasecnt - 1) * OVERLAP_INCR;
        if (n > p.frameSize)
            n = p.frameSize;
        sco_plc_get_synth(synth, n);
        sco_plc_overlap_add_end(frame, synth, n);
        p.erasecnt = 0;
    }
    sco_plc_save(frame);
}

void sco_plc_lost_frame(int16_t *frame)
{
    PlcState &p = s_plc;
    int fs = p.frameSize;
    if (p.erasecnt == 0) {
        for (int i = 0; i < SCO_PLC_HISTORY; i++)
            p.pitchbuf[i] = p.history[i];
        p.pitch = sco_plc_pitch_search();
        p.poverlap = p.pitch / 4;
        if (p.poverlap > fs)
            p.poverlap = fs;
        memcpy(p.lastq, p.pitchbufend - p.poverlap, p.poverlap * sizeof(int32_t));
        p.poffset = 0;
        p.pitchblen = p.pitch;
        p.pitchbufstart = p.pitchbufend - p.pitchblen;
        sco_plc_overlap_add32(p.lastq, p.pitchbufstart - p.poverlap, p.pitchbufend - p.poverlap, p.poverlap);
        for (int i = 0; i < p.poverlap; i++)
            p.history[SCO_PLC_HISTORY - p.poverlap + i] = sat16(p.pitchbufend[i - p.poverlap]);
        sco_plc_get_synth(frame, fs);
    } else if (p.erasecnt == 1 || p.erasecnt == 2) {
        int16_t tmp[SCO_PLC_OVERLAP_MAX];
        int saved = p.poffset;
        sco_plc_get_synth(tmp, p.poverlap);
        p.poffset = saved;
        while (p.poffset > p.pitch)
            p.poffset -= p.pitch;
        p.pitchblen += p.pitch;
        p.pitchbufstart = p.pitchbufend - p.pitchblen;
        sco_plc_overlap_add32(p.lastq, p.pitchbufstart - p.poverlap, p.pitchbufend - p.poverlap, p.poverlap);
        sco_plc_get_synth(frame, fs);
        sco_plc_overlap_add16(tmp, frame, frame, p.poverlap);
        sco_plc_scale(frame);
    } else if (p.erasecnt < LOST_SILENT) {
        sco_plc_get_synth(frame, fs);
        sco_plc_scale(frame);
    } else {
        memset(frame, 0, fs * sizeof(int16_t));
        p.erasecnt = LOST_SILENT - 1;
    }
    p.erasecnt++;
    sco_plc_save(frame);
}
