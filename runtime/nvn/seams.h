// What the NVN front end's files take from their neighbours in one include: frame interpolation's
// hooks, the command-list format and the render queue. The device's functions reach the front end
// through its registered back end (runtime/nvn/backend.h).
#pragma once
#include "frame/interp.h"
#include "runtime/nvn/cmd_format.h"
#include "runtime/nvn/rq.h"
#include "runtime/types.h"
