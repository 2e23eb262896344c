#include "core/version.h"

const char* yqrecomp_version() { return "v0.2.0"; }
