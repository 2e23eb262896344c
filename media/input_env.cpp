// The input code's environment switches, read once per process into one table, so no reader on a
// guest or presenting thread ever calls getenv while another thread may change the environment.
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

#include "media/input_internal.h"

namespace {

const char* const k_env_names[] = {
    "YQVUZURA_INPUT",        "YQVUZURA_HOST_INPUT", "YQVUZURA_BIND_TEST", "YQVUZURA_NO_USER_INPUT",
    "YQVUZURA_DOORJUMP_TEST", "YQVUZURA_PLACE",     "YQVUZURA_RECORD_AT", "YQVUZURA_DUMP_PAD",
    "YQVUZURA_PAD_TYPE",     "YQVUZURA_WATCH_PAD",
};
constexpr int N = sizeof k_env_names / sizeof k_env_names[0];

struct EnvTable {
    bool set[N];
    std::string value[N];
};
std::atomic<EnvTable*> g_env{nullptr};

EnvTable* read_all() {
    auto* t = new EnvTable{};
    for (int i = 0; i < N; i++) {
        const char* v = getenv(k_env_names[i]);
        t->set[i] = v != nullptr;
        if (v) t->value[i] = v;
    }
    return t;
}

EnvTable* table() {
    static std::once_flag once;
    std::call_once(once, [] { g_env.store(read_all()); });
    return g_env.load();
}

}  // namespace

const char* input_env(const char* name) {
    EnvTable* t = table();
    for (int i = 0; i < N; i++)
        if (strcmp(k_env_names[i], name) == 0) return t->set[i] ? t->value[i].c_str() : nullptr;
    return nullptr;
}

// Tests only: reads the environment again and forgets what the scripts decided from it. The old
// table is kept (never freed) because a reader may still hold one of its texts.
void input_env_reload() {
    table();
    g_env.store(read_all());
}
