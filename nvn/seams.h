// What the NVN front end's files take from their neighbours in one include: frame interpolation's
// hooks, the command-list format and the render queue. The device's functions reach the front end
// through its registered back end (nvn/backend.h).
#pragma once
#include "nvn/interp/interp.h"
#include "nvn/cmd_format.h"
#include "nvn/rq.h"
#include "plat/types.h"
