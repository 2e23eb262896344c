// The fake shader preparation the launcher tests link instead of the real one.
#pragma once
#include <atomic>
#include <string>

extern std::atomic<int> g_fake_prep_runs;
extern std::string g_fake_prep_romfs;
