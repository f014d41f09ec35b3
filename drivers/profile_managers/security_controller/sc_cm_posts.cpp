// The CM_PRIM requests the security controller builds with the connection
// manager's builders and posts itself.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"

// Each call builds one request, posts it to the connection manager's task queue and returns at
// once. The queue passed as answerTo or requester travels inside the message, so a result has to
// be taken later as a message of its own and cannot be read from the call.
void scCmReadLocalVersionReq(QueueId answerTo)
{
    sched_post_message(cmQueue, CM_PRIM, cmBuildReadLocalVersionReq(answerTo));
}

void scCmReadLocalBdAddrReq(QueueId answerTo)
{
    sched_post_message(cmQueue, CM_PRIM, cmBuildReadLocalBdAddrReq(answerTo));
}

void scCmReadRemoteNameReq(QueueId answerTo, BdAddr addr)
{
    sched_post_message(cmQueue, CM_PRIM, cmBuildReadRemoteNameReq(answerTo, addr));
}

void scCmCancelReadRemoteNameReq(QueueId answerTo, BdAddr addr)
{
    sched_post_message(cmQueue, CM_PRIM, cmBuildCancelReadRemoteNameReq(answerTo, addr));
}

void scCmAclDetachExtReq(QueueId requester, BdAddr addr, uint32_t flags)
{
    sched_post_message(cmQueue, CM_PRIM, cmBuildAclDetachExtReq(requester, addr, flags));
}
