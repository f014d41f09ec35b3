// A part that arrives before any download registered the worker's handler:
// its message is freed, not handed on (its own binary, since registration
// is once per process).
#include <gtest/gtest.h>

#include <cstring>

#include "apps/pbap_download.h"
#include "log_capture.h"
#include "profiles/pac_prim.h"

TEST(PbapUnregistered, PartBeforeAnyDownloadIsFreed)
{
    LogCapture log;
    PbapInst inst{};
    inst.linkState = PBAP_LINK_CONNECTED;
    g_PbapInst = &inst;
    auto *ind = primNew<PacPullInd>(PAC_PULL_PHONEBOOK_IND);
    ind->packetLength = 8;
    ind->packet = (uint8_t *)sched_zalloc(8);
    memcpy(ind->packet, "\x90\x00\x08TEL:", 8);
    ind->bodyOffset = 3;
    ind->bodyLength = 5;
    pbap_pac_handler(&inst, ind);
    pfree(ind);
    g_PbapInst = nullptr;
    EXPECT_TRUE(LogCapture::contains("error: pbap_down_inited failed"));
    EXPECT_EQ(PbapDownLoadType.load(), DOWN_IDLE);
}
