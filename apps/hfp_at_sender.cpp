// The AT command sender: a FIFO of the application's own AT texts with one
// outstanding at a time. The next leaves on "OK", "ERROR" or 2 s without an
// answer. The FIFO mutex covers the queue, the outstanding flag and the
// answer timer together, so two threads never both send and a timer never
// outlives the command it guards: each arming carries a generation number,
// and a timeout whose generation is no longer current changes nothing.
#include <cstring>
#include <mutex>

#include "apps/hfp_inst.h"
#include "core/dovra_log.h"
#include "profiles/hf_prim.h"

namespace {

constexpr uint32_t ANSWER_WAIT_US = 2000000;

struct AtNode {
    AtNode *next;
    char *text;
};

std::mutex s_fifoLock;
AtNode *s_head = nullptr;
AtNode *s_tail = nullptr;
int s_outstanding = 0;
TimerId s_answerTimer = TIMER_ID_NONE;
uint16_t s_generation = 0;

void free_all_locked()
{
    while (s_head) {
        AtNode *n = s_head;
        s_head = n->next;
        pfree(n->text);
        pfree(n);
    }
    s_tail = nullptr;
}

// Sends the head command when none is outstanding. FIFO mutex held.
void send_one_locked()
{
    if (s_outstanding) {
        DLOGD("%s Cur Alread Send AT, So return", "send_one_cmd");
        return;
    }
    AtNode *n = s_head;
    if (!n) {
        DLOGD("%s Cur at is NULL, So return", "send_one_cmd");
        return;
    }
    s_head = n->next;
    if (!s_head)
        s_tail = nullptr;
    s_outstanding = 1;
    int connection = getHfpCurrentConnection();
    DLOGD("ATCMD:%d : Data: %s", connection, n->text);
    uint16_t len = (uint16_t)strlen(n->text);
    hfp_post(hfBuildAtCmdReq(len, n->text, (uint32_t)connection));
    pfree(n);
    if (s_answerTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_answerTimer, nullptr, nullptr);
    s_generation++;
    s_answerTimer = sched_add_timer(ANSWER_WAIT_US, send_cmd_timeout, s_generation, nullptr);
}

void answered()
{
    std::lock_guard<std::mutex> g(s_fifoLock);
    if (s_answerTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_answerTimer, nullptr, nullptr);
    s_answerTimer = TIMER_ID_NONE;
    s_generation++;
    s_outstanding = 0;
    send_one_locked();
}

} // namespace

void at_send_init()
{
    std::lock_guard<std::mutex> g(s_fifoLock);
    free_all_locked();
    s_outstanding = 0;
    if (s_answerTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_answerTimer, nullptr, nullptr);
    s_answerTimer = TIMER_ID_NONE;
    s_generation++;
    DLOGD("at_send_init");
}

void at_send_cmd(const char *at)
{
    if (!at)
        return;
    if (hfp_IsConnected() != 1) {
        DLOGD("%s Cur Hfp Is not Connect, So return", __func__);
        return;
    }
    size_t len = strlen(at);
    AtNode *n = static_cast<AtNode *>(sched_alloc(sizeof(AtNode)));
    n->next = nullptr;
    n->text = static_cast<char *>(sched_alloc(len + 1));
    memcpy(n->text, at, len + 1);
    DLOGD("at_send_cmd: %s", at);
    std::lock_guard<std::mutex> g(s_fifoLock);
    if (s_tail)
        s_tail->next = n;
    else
        s_head = n;
    s_tail = n;
    send_one_locked();
}

void send_one_cmd()
{
    std::lock_guard<std::mutex> g(s_fifoLock);
    send_one_locked();
}

void at_send_ok()
{
    answered();
}

void at_send_error()
{
    answered();
}

void at_sender_cancel()
{
    std::lock_guard<std::mutex> g(s_fifoLock);
    free_all_locked();
    s_outstanding = 0;
    DLOGD("at_sender_cancel");
}

void send_cmd_timeout(uint16_t generation, void *)
{
    std::lock_guard<std::mutex> g(s_fifoLock);
    if (generation != s_generation)
        return;
    DLOGE("%s error: waiting for ok failed,send next at cmd", __func__);
    s_outstanding = 0;
    s_answerTimer = TIMER_ID_NONE;
    if (hfp_IsConnected() == 1)
        send_one_locked();
    else
        DLOGD("%s Cur Hfp Is not Connect, So return", __func__);
}

size_t at_sender_queued()
{
    std::lock_guard<std::mutex> g(s_fifoLock);
    size_t n = 0;
    for (AtNode *p = s_head; p; p = p->next)
        n++;
    return n;
}

int at_sender_outstanding()
{
    std::lock_guard<std::mutex> g(s_fifoLock);
    return s_outstanding;
}
