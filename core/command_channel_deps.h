// What the command channel and the indication senders call in the command
// handlers and the applications.
#pragma once

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "apps/spp_app.h"
#include "core/command_handlers.h"
