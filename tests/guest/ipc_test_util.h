// A client of the IPC layer written from the console's message format, independently of the
// runtime's parser: it lays out request messages word by word in a guest thread's message buffer,
// sends them with the SendSyncRequest system call and decodes the reply.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/hle/ipc.h"
#include "guest/kernel/kernel.h"
#include "plat/plat.h"
#include "tests/guest_range.h"

namespace ipct {

constexpr u64 TLS = 0x7500001000;      // the test thread's message buffer (512-aligned)
constexpr u64 SCRATCH = 0x7500100000;  // guest memory for buffers
constexpr u32 SFCI = 0x49434653;
constexpr u32 SFCO = 0x4F434653;

struct Buf {
    u64 addr;
    u64 size;
};

// One request as the game's SDK would lay it out.
struct Msg {
    u32 type = 4;
    u32 cmd = 0;
    std::vector<u8> args;       // the command's raw input after the SFCI header
    std::vector<u32> copy, move;
    bool send_pid = false;
    u64 pid = 0;
    std::vector<Buf> x, a, b, c;
    bool domain = false;        // wrap in a domain header
    u8 domain_cmd = 1;
    u32 object = 0;
    std::vector<u32> in_objects;
    bool raw_only = false;      // compact and control forms: args are the whole raw section payload
    u32 magic = SFCI;

    template <class T>
    Msg& arg(T v) {
        const u8* p = reinterpret_cast<const u8*>(&v);
        args.insert(args.end(), p, p + sizeof v);
        return *this;
    }
};

inline void put(std::vector<u32>& w, u32 v) { w.push_back(v); }

// The words of a message placed at guest address base.
inline std::vector<u32> build(const Msg& m, u64 base = TLS) {
    std::vector<u32> w;
    u32 cmode = m.c.empty() ? 0 : m.c.size() == 1 ? 2 : (u32)m.c.size() + 2;
    bool handles = m.send_pid || !m.copy.empty() || !m.move.empty();
    put(w, m.type | (u32)m.x.size() << 16 | (u32)m.a.size() << 20 | (u32)m.b.size() << 24);
    put(w, 0);  // patched below
    if (handles) {
        put(w, (m.send_pid ? 1u : 0u) | (u32)m.copy.size() << 1 | (u32)m.move.size() << 5);
        if (m.send_pid) {
            put(w, (u32)m.pid);
            put(w, (u32)(m.pid >> 32));
        }
        for (u32 h : m.copy) put(w, h);
        for (u32 h : m.move) put(w, h);
    }
    for (const Buf& b : m.x) {
        put(w, (u32)(b.size << 16) | (u32)((b.addr >> 36) & 7) << 6 | (u32)((b.addr >> 32) & 15) << 12);
        put(w, (u32)b.addr);
    }
    for (const std::vector<Buf>* list : {&m.a, &m.b})
        for (const Buf& b : *list) {
            put(w, (u32)b.size);
            put(w, (u32)b.addr);
            put(w, (u32)((b.addr >> 36) & 7) << 2 | (u32)((b.size >> 32) & 15) << 24 | (u32)((b.addr >> 32) & 15) << 28);
        }
    size_t raw_start = w.size();
    std::vector<u8> raw;
    if (m.raw_only) {
        raw = m.args;
        raw.resize((raw.size() + 3) & ~size_t(3));
    } else {
        // The SDK reserves 16 bytes for aligning the payload and pads up to the next 16-byte address.
        u64 addr = base + 4 * raw_start;
        size_t pad = (size_t)(((addr + 15) & ~15ull) - addr);
        raw.assign(pad, 0);
        std::vector<u8> body;
        auto add32 = [&](u32 v) {
            const u8* p = reinterpret_cast<const u8*>(&v);
            body.insert(body.end(), p, p + 4);
        };
        std::vector<u8> req;
        if (!(m.domain && m.domain_cmd == 2)) {
            auto r32 = [&](u32 v) {
                const u8* p = reinterpret_cast<const u8*>(&v);
                req.insert(req.end(), p, p + 4);
            };
            r32(m.magic);
            r32(0);
            r32(m.cmd);
            r32(0);
            req.insert(req.end(), m.args.begin(), m.args.end());
            req.resize((req.size() + 3) & ~size_t(3));
        }
        if (m.domain) {
            body.push_back(m.domain_cmd);
            body.push_back((u8)m.in_objects.size());
            body.push_back((u8)req.size());
            body.push_back((u8)(req.size() >> 8));
            add32(m.object);
            add32(0);
            add32(0);
        }
        body.insert(body.end(), req.begin(), req.end());
        for (u32 id : m.in_objects) add32(id);
        raw.insert(raw.end(), body.begin(), body.end());
        raw.resize(16 + body.size(), 0);  // the reserved alignment space stays counted
    }
    for (size_t i = 0; i < raw.size(); i += 4) {
        u32 v;
        memcpy(&v, &raw[i], 4);
        put(w, v);
    }
    u32 raw_words = (u32)(w.size() - raw_start);
    for (const Buf& b : m.c) {
        put(w, (u32)b.addr);
        put(w, (u32)((b.addr >> 32) & 0xFFFF) | (u32)(b.size << 16));
    }
    w[1] = raw_words | cmode << 10 | (handles ? 0x80000000u : 0);
    return w;
}

// A decoded reply.
struct Reply {
    u32 svc = 0;              // SendSyncRequest's own result
    u32 words[64] = {};       // the whole message buffer after the call
    u32 result = 0;
    std::vector<u8> raw;      // raw output (from after the SFCO header, or after the result)
    std::vector<u32> copy, move, ids;

    u32 u32at(size_t off) const {
        u32 v = 0;
        if (off + 4 <= raw.size()) memcpy(&v, &raw[off], 4);
        return v;
    }
    u64 u64at(size_t off) const {
        u64 v = 0;
        if (off + 8 <= raw.size()) memcpy(&v, &raw[off], 8);
        return v;
    }
};

inline GuestCpu* cpu() {
    static thread_local GuestCpu c{};
    c.tls = TLS;
    return &c;
}

inline u32 sys(u32 n, std::initializer_list<u64> args) {
    GuestCpu* c = cpu();
    int i = 0;
    for (u64 a : args) c->x[i++] = a;
    rt_svc(c, n, 0x7000001230);
    return (u32)c->x[0];
}

// Decodes the reply in the buffer; compact is the reply form of compact requests.
inline void decode(Reply* r, bool compact, bool domain) {
    memcpy(r->words, reinterpret_cast<const void*>(TLS), 256);
    const u32* w = r->words;
    u32 raw_words = w[1] & 0x3FF;
    size_t pos = 2;
    if (w[1] >> 31) {
        u32 hd = w[pos++];
        for (u32 i = 0; i < ((hd >> 1) & 15); i++) r->copy.push_back(w[pos++]);
        for (u32 i = 0; i < ((hd >> 5) & 15); i++) r->move.push_back(w[pos++]);
    }
    const u8* bytes = reinterpret_cast<const u8*>(w);
    if (compact) {
        r->result = w[pos];
        if (raw_words < 1 || 4 * (pos + raw_words) > 256) return;
        size_t n = 4 * (raw_words - 1);
        r->raw.assign(bytes + 4 * pos + 4, bytes + 4 * pos + 4 + n);
        return;
    }
    size_t off = ((TLS + 4 * pos + 15) & ~15ull) - TLS;
    u32 nids = 0;
    if (domain) {
        memcpy(&nids, bytes + off, 4);
        off += 16;
    }
    u32 magic;
    memcpy(&magic, bytes + off, 4);
    EXPECT_EQ(magic, SFCO);
    memcpy(&r->result, bytes + off + 8, 4);
    off += 16;
    u32 head = 8 + (domain ? 4 + nids : 0);
    EXPECT_GE(raw_words, head);
    if (raw_words < head || off + 4 * (raw_words - head) + 4 * nids > 256) return;
    size_t n = 4 * (raw_words - head);
    r->raw.assign(bytes + off, bytes + off + n);
    for (u32 i = 0; i < nids; i++) {
        u32 id;
        memcpy(&id, bytes + off + n + 4 * i, 4);
        r->ids.push_back(id);
    }
}

// Writes the message, sends it and decodes the reply (not when the call failed).
inline Reply call(u32 handle, const Msg& m) {
    std::vector<u32> w = build(m);
    EXPECT_LE(w.size(), 64u);
    memset(reinterpret_cast<void*>(TLS), 0, 256);
    memcpy(reinterpret_cast<void*>(TLS), w.data(), 4 * w.size());
    Reply r;
    r.svc = sys(0x21, {handle});
    bool closing = m.type == 2 || m.type == 15;  // a close has no reply
    if (r.svc == 0 && !closing) decode(&r, m.type >= 16, m.domain && m.type != 5 && m.type != 7);
    return r;
}

inline Msg req(u32 cmd) {
    Msg m;
    m.cmd = cmd;
    return m;
}

// The game's first steps: ConnectToNamedPort("sm:"), then GetService(name).
inline u32 sm_session() {
    static const char name[] = "sm:";
    EXPECT_EQ(sys(0x1F, {0, (u64)name}), 0u);
    return (u32)cpu()->x[1];
}

inline u32 get_service(u32 sm, const char* name) {
    Msg m = req(1);
    char n[8] = {};
    memcpy(n, name, strnlen(name, 8));
    for (char ch : n) m.args.push_back((u8)ch);
    Reply r = call(sm, m);
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.move.size(), 1u) << name;
    return r.move.empty() ? 0 : r.move[0];
}

// Opens a sub-interface: the request's single move handle.
inline u32 open(u32 h, Msg m) {
    Reply r = call(h, m);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.move.size(), 1u);
    return r.move.empty() ? 0 : r.move[0];
}

using zvt::reserve_guest;

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("YQVUZURA_NO_MSGBOX", "1", 1);
        setenv("YQVUZURA_HANG_DUMP", "0", 1);
        reserve_guest();
        kernel_init();
        memset(reinterpret_cast<void*>(SCRATCH), 0, 0x10000);
        sm = sm_session();
    }
    void TearDown() override {
        kernel_stop_threads(nullptr);
        hle_run_resets();
        kernel_reset();
    }
    u32 sm = 0;
};

inline u8* scratch(u64 off = 0) { return reinterpret_cast<u8*>(SCRATCH + off); }

// The software keyboard's argument record at arg (the console's offsets) with the initial text in
// the work buffer at work + off, and the output string record at out_rec naming out_size bytes at
// out.
inline void keyboard_args(u64 arg, u32 max_len, u64 work, u32 off, const std::vector<u16>& text, u64 out_rec,
                          u64 out, u64 out_size) {
    u32 len = (u32)text.size();
    memcpy(reinterpret_cast<void*>(arg + 0x3AC), &max_len, 4);
    memcpy(reinterpret_cast<void*>(arg + 0x3C0), &off, 4);
    memcpy(reinterpret_cast<void*>(arg + 0x3C4), &len, 4);
    memcpy(reinterpret_cast<void*>(arg + 0x4D0), &work, 8);
    memcpy(reinterpret_cast<void*>(work + off), text.data(), text.size() * 2);
    u64 rec[2] = {out, out_size};
    memcpy(reinterpret_cast<void*>(out_rec), rec, sizeof rec);
}

}  // namespace ipct
