// The machine's load beside a benchmark's ratios: a ratio measured while other work competes for
// the cores says less, and the reader must be able to see that.
#pragma once

#include <cstdio>

// The one-minute load average, -1 when it cannot be read.
inline double bench_load() {
    double l = -1;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &l) != 1) l = -1;
        fclose(f);
    }
    return l;
}
