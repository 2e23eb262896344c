#include "frame/frame_env.h"

#include <cstdlib>

double frame_env_num(const char* name, double unset) {
    const char* s = getenv(name);
    return s && *s ? strtod(s, nullptr) : unset;
}
