// Helpers of the NVN front-end tests: guest memory arenas, calls of NVN entry points the way the
// game makes them (by name, through the HLE table), command memory with a block-adding callback,
// and a text dump of a recorded list for golden comparisons.
#pragma once
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/code/cpu.h"
#include "guest/hle/hle.h"
#include "nvn/cmd_format.h"
#include "plat/plat.h"
#include "tests/guest_range.h"

namespace nvn_test {

// Switches are read once per process, so a test of one runs its statement in a fresh process
// (a re-executed child, not a fork of a process that ran other tests).
struct FreshDeathTests : ::testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] static ::testing::Environment* const k_fresh_death_tests =
    ::testing::AddGlobalTestEnvironment(new FreshDeathTests);

using zvt::reserve_guest;

// Host texture records that recording tests name by fixed numbers (so that golden dumps stay
// fixed): the page at that address is mapped zeroed once, and reads as a texture of format 0.
inline u64 fake_texture_record(u64 at) {
    void* p = mmap(reinterpret_cast<void*>(at & ~0xFFFull), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_TRUE(p != MAP_FAILED || errno == EEXIST) << "cannot map a fake texture record at " << std::hex << at;
    return at;
}

// What a test's stand-ins for other parts were told, one line per call.
inline std::vector<std::string> g_told;
inline std::string told(const char* what, u64 a, u64 b = 0) {
    char s[128];
    snprintf(s, sizeof s, "%s %llx %llx", what, (unsigned long long)a, (unsigned long long)b);
    return s;
}

// A private stretch of guest memory: each test names its own base, so tests sharing a process
// never share memory. Zeroed at creation; bump-allocated.
struct Arena {
    u64 base, next, end;
    explicit Arena(u64 at, u64 size = 0x1000000) : base(at), next(at), end(at + size) {
        reserve_guest();
        memset(reinterpret_cast<void*>(base), 0, size);
    }
    u64 alloc(u64 n, u64 align = 16) {
        next = (next + align - 1) & ~(align - 1);
        u64 at = next;
        next += n;
        EXPECT_LE(next, end) << "test arena exhausted";
        return at;
    }
    template <typename T>
    T* ptr(u64 addr) {
        return reinterpret_cast<T*>(addr);
    }
};

// One guest thread's registers; the integer arguments go to x0.., floats to s0...
struct Cpu {
    alignas(16) GuestCpu c{};
    Cpu() { c.x[30] = 0x7000000abc; }
    u64 call(const char* name, std::initializer_list<u64> x = {}, std::initializer_list<float> s = {}) {
        GuestFn fn = hle_lookup_impl(name);
        EXPECT_NE(fn, nullptr) << name;
        if (!fn) return 0;
        int i = 0;
        for (u64 v : x) c.x[i++] = v;
        i = 0;
        for (float f : s) {
            memset(c.v[i], 0, 16);
            memcpy(c.v[i++], &f, 4);
        }
        fn(&c);
        return c.x[0];
    }
};

// A memory pool over guest memory, through the pool entry points.
inline u64 make_pool(Cpu& cpu, Arena& a, u64 storage, u64 size) {
    u64 builder = a.alloc(64), pool = a.alloc(64);
    cpu.call("nvnMemoryPoolBuilderSetDefaults", {builder});
    cpu.call("nvnMemoryPoolBuilderSetStorage", {builder, storage, size});
    cpu.call("nvnMemoryPoolInitialize", {pool, builder});
    return pool;
}

// What a memory callback of the tests does: each call adds the next block of `block` bytes from
// the pool (when `add` is set) and notes what it was asked.
struct Callback {
    u64 pool = 0, next_offset = 0, block = 0;
    bool add = true;
    bool say = false;  // print each call's request on standard error (for death tests)
    int calls = 0;
    u64 last_event = ~0ull, last_need = 0, last_data = 0;
    u64 regs_seen[8]{};
};

inline int test_memory_callback(GuestCpu* cpu) {
    Callback* cb = reinterpret_cast<Callback*>(cpu->x[3]);
    cb->calls++;
    cb->last_event = cpu->x[1];
    cb->last_need = cpu->x[2];
    cb->last_data = cpu->x[3];
    if (cb->say) fprintf(stderr, "callback need %llu\n", (unsigned long long)cpu->x[2]);
    u64 object = cpu->x[0];
    // Game code may leave any register changed.
    for (int i = 0; i < 8; i++) cpu->x[i] = 0xdead0000 + i;
    if (!cb->add) return 0;
    cpu->x[0] = object;
    cpu->x[1] = cb->pool;
    cpu->x[2] = cb->next_offset;
    cpu->x[3] = cb->block;
    hle_lookup_impl("nvnCommandBufferAddCommandMemory")(cpu);
    cb->next_offset += cb->block;
    for (int i = 0; i < 8; i++) cpu->x[i] = 0xbeef0000 + i;
    return 0;
}

// The guest address of the test callback (an HLE stub, as the game's function would be).
inline u64 callback_address() { return hle_register("nvn_test_memory_callback", test_memory_callback); }

// A command buffer with command memory: blocks of `block` bytes from a pool over `pool_size`
// bytes, the first added at once, the rest by the callback.
struct CmdBuf {
    Cpu cpu;
    u64 object = 0, pool = 0, storage = 0;
    Callback cb;
    CmdBuf(Arena& a, u64 block, u64 pool_size, bool with_callback = true) {
        storage = a.alloc(pool_size, 256);
        pool = make_pool(cpu, a, storage, pool_size);
        object = a.alloc(64);
        cpu.call("nvnCommandBufferInitialize", {object, 0});
        cb.pool = pool;
        cb.block = block;
        cb.next_offset = block;
        if (with_callback) {
            cpu.call("nvnCommandBufferSetMemoryCallback", {object, callback_address()});
            cpu.call("nvnCommandBufferSetMemoryCallbackData", {object, reinterpret_cast<u64>(&cb)});
        }
        cpu.call("nvnCommandBufferAddCommandMemory", {object, pool, 0, block});
    }
    u64 call(const char* name, std::initializer_list<u64> args = {}, std::initializer_list<float> s = {}) {
        GuestFn fn = hle_lookup_impl(name);
        EXPECT_NE(fn, nullptr) << name;
        if (!fn) return 0;
        EXPECT_LE(args.size(), 7u) << name;
        cpu.c.x[0] = object;
        size_t n = 1;
        for (u64 v : args)
            if (n < 8) cpu.c.x[n++] = v;
        for (; n < 8; n++) cpu.c.x[n] = 0;
        int i = 0;
        for (float f : s) {
            memset(cpu.c.v[i], 0, 16);
            memcpy(cpu.c.v[i++], &f, 4);
        }
        for (; i < 4; i++) memset(cpu.c.v[i], 0, 16);
        fn(&cpu.c);
        return cpu.c.x[0];
    }
    u64 begin() { return call("nvnCommandBufferBeginRecording"); }
    u64 end() { return call("nvnCommandBufferEndRecording"); }
};

// One line per record as the walker meets it (continuations are followed, not shown): depth,
// opcode, size, the seven slots, the four floats' bits and the payload bytes.
inline std::string dump(NvnCmdHandle list) {
    std::string out;
    nvn_cmd_walk(
        list,
        [](void* user, const u8* r, u32 depth) {
            std::string& o = *static_cast<std::string*>(user);
            char line[160];
            snprintf(line, sizeof line, "%*s%u/%u", (int)depth * 2, "", nvn_cmd_op(r), nvn_cmd_size(r));
            o += line;
            for (u32 i = 1; i <= NVN_CMD_SLOTS; i++) {
                snprintf(line, sizeof line, " %llx", (unsigned long long)nvn_cmd_slot(r, i));
                o += line;
            }
            for (u32 i = 0; i < 4; i++) {
                u32 bits;
                memcpy(&bits, r + NVN_CMD_FLOAT_AT + 4 * i, 4);
                snprintf(line, sizeof line, " f%x", bits);
                o += line;
            }
            if (nvn_cmd_size(r) > NVN_CMD_PAYLOAD_AT) {
                o += " |";
                for (u32 i = NVN_CMD_PAYLOAD_AT; i < nvn_cmd_size(r); i++) {
                    snprintf(line, sizeof line, "%02x", r[i]);
                    o += line;
                }
            }
            o += "\n";
            return true;
        },
        &out);
    return out;
}

}  // namespace nvn_test
