// RFCOMM's statistics report: a count of the rfc task's messages, data
// requests apart, sent as an RfcDataReadInd with multiplexer and server
// channel 255 to the QueueId that RfcInitReq named.
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_statistics.h"

namespace {

struct RfcStatistics {
    uint32_t data;
    uint32_t other;
    uint8_t dataSinceRun;
    uint32_t reported;
    TimerId timer;
};

RfcStatistics s_stats;

void report(uint32_t count)
{
    RfcInstance *rfc = rfcInst();
    auto *p = static_cast<RfcDataReadInd *>(rfcUpPrim(RFC_DATAREAD_IND, sizeof(RfcDataReadInd)));
    p->mux = RFC_MUX_ID_NONE;
    p->channel = RFC_MUX_ID_NONE;
    p->credits = (uint16_t)count;
    p->length = 0;
    rfcPostUp(rfc->reportQueue, p);
}

void run(int onTimer)
{
    RfcInstance *rfc = rfcInst();
    if (!rfc || rfc->reportQueue == QUEUE_ID_NONE)
        return;
    // Without data, the other messages are what shows the task is busy.
    if (!s_stats.dataSinceRun) {
        s_stats.data += s_stats.other;
        s_stats.other = 0;
    }
    s_stats.dataSinceRun = 0;
    uint32_t advance = s_stats.data - s_stats.reported;
    if (advance > rfc->reportThreshold || (onTimer && advance)) {
        report(s_stats.data);
        s_stats.reported = s_stats.data;
    }
    if (advance && rfc->reportInterval && s_stats.timer == TIMER_ID_NONE)
        s_stats.timer = sched_add_timer((uint32_t)rfc->reportInterval * 1000u,
                                        [](uint16_t, void *) {
                                            s_stats.timer = TIMER_ID_NONE;
                                            run(1);
                                        },
                                        0, nullptr);
}

} // namespace

void rfcStatisticsCount(int data)
{
    if (data) {
        s_stats.data++;
        s_stats.dataSinceRun = 1;
    } else {
        s_stats.other++;
    }
}

void rfcStatisticsReset()
{
    rfcTimerStop(&s_stats.timer);
    s_stats = RfcStatistics{};
}

void rfcStatisticsReport() { run(0); }
