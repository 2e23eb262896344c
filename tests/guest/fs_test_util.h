// Shared pieces of the file-system service tests: a save folder in a temp folder and request
// records built the way the IPC layer hands them over.
#pragma once
#include <stdlib.h>

#include <cstring>
#include <string>

#include "guest/fs/fs_service.h"
#include "tests/gamebuild/gb_test_util.h"

namespace fst {

using gbt::read_file;
using gbt::TempDir;
using gbt::write_file;

// Points the service's save folder at a fresh temp folder for one test.
struct SaveDir {
    TempDir t;
    SaveDir() { setenv("YQVUZURA_SAVE_DIR", t.path.c_str(), 1); }
    ~SaveDir() {
        fs_reset();
        unsetenv("YQVUZURA_SAVE_DIR");
    }
    std::string operator/(const std::string& rel) const { return t / rel; }
};

struct Req {
    IpcRequest rq{};
    u8 raw[64] = {};
    explicit Req(u32 cmd) {
        rq.cmd = cmd;
        rq.raw = raw;
        rq.raw_size = sizeof raw;
    }
    const IpcRequest* get() const { return &rq; }
    Req& u64at(u32 off, u64 v) {
        memcpy(raw + off, &v, 8);
        return *this;
    }
    Req& u32at(u32 off, u32 v) {
        memcpy(raw + off, &v, 4);
        return *this;
    }
    Req& x(const void* p, u64 n) {
        rq.x[rq.nx++] = IpcBuffer{(u64)(uintptr_t)p, n};
        return *this;
    }
    Req& a(const void* p, u64 n) {
        rq.a[rq.na++] = IpcBuffer{(u64)(uintptr_t)p, n};
        return *this;
    }
    Req& b(void* p, u64 n) {
        rq.b[rq.nb++] = IpcBuffer{(u64)(uintptr_t)p, n};
        return *this;
    }
};

inline u64 out64(const FsResponse& rs, u32 off = 0) {
    u64 v;
    memcpy(&v, rs.raw + off, 8);
    return v;
}

}  // namespace fst
