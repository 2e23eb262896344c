// The decision of where latency-critical threads go, apart from reading the machine, so that every
// kind of processor layout can be checked without owning one.
#pragma once
#include <vector>

struct PcoreCpu {
    int cpu;    // logical CPU number
    int klass;  // efficiency class: higher is faster; all equal on a uniform CPU
};

struct PcorePlan {
    std::vector<int> ids;  // performance CPUs to place the threads on; empty: leave placement alone
    const char* how;       // appended to each per-thread log line
    char line[512];        // the analysis line for the log
};

// allowed: the CPUs of the process affinity, or null when it cannot be read (or is empty).
void pcore_plan(const std::vector<PcoreCpu>& cpus, const std::vector<int>* allowed, PcorePlan* out);
