// The phone's side of a call as the hands-free manager hands it to the
// application: indicator events, RING, call-list entries, audio and result
// units, each posted and run to idle.
#pragma once

#include <cstring>
#include <string>

#include "hfp_app/hfp_app_rig.h"

namespace hfpapp {

inline void post(Rig &rig, void *m)
{
    sched_post_message(hfpAppQueue, HF_PRIM, m);
    rig.run();
}

inline void ciev(Rig &rig, const char *name, uint8_t value)
{
    auto *m = primNew<HfCievInd>(HF_CIEV_IND);
    snprintf(m->name, sizeof m->name, "%s", name);
    m->value = value;
    post(rig, m);
}

inline void ring(Rig &rig)
{
    auto *m = primNew<HfRoleInd>(HF_RING_IND);
    m->role = HFP_ROLE_HF;
    post(rig, m);
}

// `number` as the manager keeps it (quotes included, its length with the
// NUL); the type text is not terminated, as the manager leaves it.
inline void clcc(Rig &rig, uint8_t index, uint8_t status, const char *number, const char *type = "129")
{
    auto *m = primNew<HfClccInd>(HF_CLCC_IND);
    m->index = index;
    m->status = status;
    if (number) {
        size_t n = strlen(number) + 1;
        m->number = static_cast<char *>(sched_alloc(n));
        memcpy(m->number, number, n);
        m->numberLength = (uint32_t)n;
    }
    if (type && *type) {
        size_t n = strlen(type);
        m->typeText = static_cast<char *>(sched_alloc(n));
        memcpy(m->typeText, type, n);
        m->typeLength = (uint32_t)n;
    }
    post(rig, m);
}

inline void audio(Rig &rig, bool on, uint16_t handle = 0x0006)
{
    auto *m = primNew<HfAudioExtInd>(HF_AUDIO_EXT_IND);
    m->audio = on ? 1 : 0;
    m->scoHandle = on ? handle : 0xFFFF;
    m->connIndex = HFP_ROLE_HF;
    m->linkType = on ? 2 : 0;
    post(rig, m);
}

inline void chldSupport(Rig &rig, const char *text)
{
    auto *m = primNew<HfChldSupportInd>(HF_CHLD_SUPPORT_IND);
    snprintf(m->text, sizeof m->text, "%s", text);
    post(rig, m);
}

// A result unit of exactly `length` bytes with no NUL after it.
inline void unitBytes(Rig &rig, const char *bytes, uint16_t length)
{
    auto *m = primNew<HfAtCmdInd>(HF_AT_CMD_IND);
    m->text = static_cast<char *>(sched_alloc(length));
    memcpy(m->text, bytes, length);
    m->length = length;
    post(rig, m);
}

// Connected, with the set-up's AT commands answered.
inline void ready(Rig &rig)
{
    rig.connected();
    for (int i = 0; i < 5; i++)
        rig.atInd("\r\nOK\r\n");
    rig.hf();
    rig.cmdLines();
}

// An incoming call from `number` answered and talking, its lines drained.
inline void talkingCall(Rig &rig, const char *number = "5551234")
{
    ciev(rig, "callsetup", 1);
    std::string clip = std::string("\r\n+CLIP: \"") + number + "\",129\r\n";
    rig.atInd(clip.c_str());
    ciev(rig, "call", 1);
    ciev(rig, "callsetup", 0);
    rig.advanceMs(600);
    rig.cmdLines();
    rig.hf();
}

} // namespace hfpapp
