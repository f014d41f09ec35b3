// Stand-in for starting the binder thread pool of the media client. There is
// no binder here, so it only records that it was asked for.
#pragma once

void plat_start_binder_thread_pool();
bool plat_binder_thread_pool_started();
