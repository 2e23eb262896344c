// The IPC layer end to end: messages laid out as the console's SDK lays them out, sent with the
// SendSyncRequest system call, and the reply words checked byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "guest/hle/hle.h"
#include "guest/hle/ipc.h"
#include "tests/guest/fs_test_util.h"
#include "tests/guest/ipc_test_util.h"

using namespace ipct;

namespace {

// What the echo service saw last.
IpcRequest g_seen;
std::vector<u8> g_seen_raw;
int g_echo_calls = 0;
int g_sub_closes = 0;

void sub_handler(Service*, IpcRequest* rq, IpcResponse* rs) { ipc_out_u32(rs, 0, 0x5B5B0000 + rq->cmd); }
void sub_close(Service*) { g_sub_closes++; }

Service* new_sub() {
    Service* s = service_new("IEchoSub", sub_handler, nullptr);
    s->close = sub_close;
    return s;
}

// cmd 100: returns a sub-interface; 200: a raw output larger than any message buffer; 201: nine
// sub-interfaces; anything else: u32 0xC0FFEE00 + cmd, then the first input word.
void echo(Service*, IpcRequest* rq, IpcResponse* rs) {
    g_echo_calls++;
    g_seen = *rq;
    g_seen_raw.assign(rq->raw, rq->raw + rq->raw_size);
    switch (rq->cmd) {
        case 100: ipc_return_object(rs, new_sub()); return;
        case 200: ipc_out_len(rs, 300); return;
        case 201:
            for (int i = 0; i < 9; i++) ipc_return_object(rs, new_sub());
            return;
        default:
            ipc_out_u32(rs, 0, 0xC0FFEE00 + rq->cmd);
            if (rq->raw_size >= 4) ipc_out_u32(rs, 4, ipc_in_u32(rq, 0));
            return;
    }
}

}  // namespace

SERVICE_ROW("zv:echo", echo);

namespace {

class Ipc : public IpcTest {
protected:
    void SetUp() override {
        IpcTest::SetUp();
        g_echo_calls = 0;
        g_sub_closes = 0;
        h = get_service(sm, "zv:echo");
    }
    u32 h = 0;
};

void expect_words(const Reply& r, std::vector<u32> want) {
    want.resize(64, 0);
    for (size_t i = 0; i < 64; i++) EXPECT_EQ(r.words[i], want[i]) << "word " << i;
}

long read_file_size(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

std::vector<u8> snapshot(u64 addr, size_t n) {
    const u8* p = reinterpret_cast<const u8*>(addr);
    return std::vector<u8>(p, p + n);
}

TEST_F(Ipc, PlainRequestWithCopyHandleAndEightBytes) {
    Msg m = req(7);
    m.copy = {0x1234};
    m.arg<u32>(0x01020304).arg<u32>(0x05060708);
    Reply r = call(h, m);
    ASSERT_EQ(r.svc, 0u);
    EXPECT_EQ(g_seen.cmd, 7u);
    EXPECT_EQ(g_seen.raw_size, 8u);
    EXPECT_EQ(g_seen.copy_count, 1);
    EXPECT_EQ(g_seen.copy_handles[0], 0x1234u);
    EXPECT_EQ(g_seen_raw, (std::vector<u8>{4, 3, 2, 1, 8, 7, 6, 5}));
    // Reply: no handles, payload at the next 16 bytes, SFCO header, 8 raw bytes: 2 + 8 words.
    expect_words(r, {0, 10, 0, 0, SFCO, 0, 0, 0, 0xC0FFEE07, 0x01020304});
}

TEST_F(Ipc, DescriptorsAndProcessIdReachTheHandler) {
    Msg m = req(1);
    m.send_pid = true;
    m.pid = 0x1122334455667788ull;
    m.move = {0x222, 0x333};
    m.x = {{SCRATCH + 0x10, 0x20}, {0x7512345670ull, 0xFFFF}};
    m.a = {{SCRATCH + 0x100, 0x1234}};
    m.b = {{0x7123456780ull, 0x40}};
    m.c = {{SCRATCH + 0x200, 0x80}};
    Reply r = call(h, m);
    ASSERT_EQ(r.svc, 0u);
    EXPECT_EQ(g_seen.pid, m.pid);
    ASSERT_EQ(g_seen.move_count, 2);
    EXPECT_EQ(g_seen.move_handles[1], 0x333u);
    ASSERT_EQ(g_seen.nx, 2);
    EXPECT_EQ(g_seen.x[0].addr, SCRATCH + 0x10);
    EXPECT_EQ(g_seen.x[1].addr, 0x7512345670ull);
    EXPECT_EQ(g_seen.x[1].size, 0xFFFFu);
    ASSERT_EQ(g_seen.na, 1);
    EXPECT_EQ(g_seen.a[0].size, 0x1234u);
    ASSERT_EQ(g_seen.nb, 1);
    EXPECT_EQ(g_seen.b[0].addr, 0x7123456780ull);
    ASSERT_EQ(g_seen.nc, 1);
    EXPECT_EQ(g_seen.c[0].addr, SCRATCH + 0x200);
    EXPECT_EQ(g_seen.c[0].size, 0x80u);
}

TEST_F(Ipc, DomainConversionObjectsCloneAndClose) {
    Msg conv = req(0);
    conv.type = 5;
    Reply r = call(h, conv);
    expect_words(r, {0, 9, 0, 0, SFCO, 0, 0, 0, 1});

    // Object 1 is the session's own service.
    Msg m = req(100);
    m.domain = true;
    m.object = 1;
    r = call(h, m);
    ASSERT_EQ(r.svc, 0u);
    // Domain header with one output id, SFCO header, no raw output, then the id: 12 + 1 words.
    expect_words(r, {0, 13, 0, 0, 1, 0, 0, 0, SFCO, 0, 0, 0, 2});

    Msg to_sub = req(5);
    to_sub.domain = true;
    to_sub.object = 2;
    r = call(h, to_sub);
    expect_words(r, {0, 13, 0, 0, 0, 0, 0, 0, SFCO, 0, 0, 0, 0x5B5B0005});

    // A missing object: bad handle, and the buffer stays as the game wrote it.
    Msg missing = to_sub;
    missing.object = 3;
    std::vector<u32> w = build(missing);
    memcpy(reinterpret_cast<void*>(TLS), w.data(), 4 * w.size());
    std::vector<u8> before = snapshot(TLS, 256);
    EXPECT_EQ(sys(0x21, {h}), KRES_INVALID_HANDLE);
    EXPECT_EQ(snapshot(TLS, 256), before);

    // A clone shares the domain's objects.
    Msg clone = req(2);
    clone.type = 5;
    r = call(h, clone);
    ASSERT_EQ(r.move.size(), 1u);
    u32 h2 = r.move[0];
    r = call(h2, to_sub);
    EXPECT_EQ(r.u32at(0), 0x5B5B0005u);

    // Closing the object releases it once; afterwards it is missing on both sessions.
    Msg close = to_sub;
    close.domain_cmd = 2;
    r = call(h, close);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(g_sub_closes, 1);
    EXPECT_EQ(call(h2, to_sub).svc, KRES_INVALID_HANDLE);
}

TEST_F(Ipc, ControlCommands) {
    Msg q = req(3);
    q.type = 5;
    Reply r = call(h, q);
    expect_words(r, {0, 9, 0, 0, SFCO, 0, 0, 0, 0x8000});
    Msg other = req(9);
    other.type = 7;
    r = call(h, other);
    expect_words(r, {0, 8, 0, 0, SFCO, 0, 0, 0});
}

TEST_F(Ipc, CompactRequestKeepsItsTypeAndUnalignedRaw) {
    Msg m;
    m.type = 16 + 3;
    m.raw_only = true;
    m.arg<u32>(0xAAAA0001).arg<u32>(0xBBBB0002);
    Reply r = call(h, m);
    ASSERT_EQ(r.svc, 0u);
    EXPECT_EQ(g_seen.cmd, 3u);
    EXPECT_EQ((u64)(uintptr_t)g_seen.raw, TLS + 8);
    EXPECT_EQ(g_seen.raw_size, 8u);
    expect_words(r, {19, 3, 0, 0xC0FFEE03, 0xAAAA0001});
}

TEST_F(Ipc, ReturnedObjectBecomesSessionAndCloseRunsCallbackOnce) {
    Reply r = call(h, req(100));
    ASSERT_EQ(r.move.size(), 1u);
    // Reply with one move handle: handle descriptor, then padding to 16 bytes.
    expect_words(r, {0, 0x80000008, 1u << 5, r.move[0], SFCO, 0, 0, 0});
    u32 sub = r.move[0];
    EXPECT_EQ(call(sub, req(4)).u32at(0), 0x5B5B0004u);

    Msg close;
    close.type = 2;
    close.raw_only = true;
    std::vector<u32> w = build(close);
    memcpy(reinterpret_cast<void*>(TLS), w.data(), 4 * w.size());
    std::vector<u8> before = snapshot(TLS, 256);
    EXPECT_EQ(sys(0x21, {sub}), 0u);
    EXPECT_EQ(g_sub_closes, 1);
    EXPECT_EQ(snapshot(TLS, 256), before);  // no reply to a close
}

TEST_F(Ipc, ResetFreesTheBootsSessionsAndGameObjectsButKeepsServiceEvents) {
    // A sub-interface the game closed itself: its callback has run and must not run again.
    u32 closed_sub = open(h, req(100));
    Msg close;
    close.type = 2;
    close.raw_only = true;
    call(closed_sub, close);
    ASSERT_EQ(g_sub_closes, 1);
    // One still open on a plain session, and one inside a cloned domain.
    open(h, req(100));
    u32 d = get_service(sm, "zv:echo");
    Msg conv = req(0);
    conv.type = 5;
    call(d, conv);
    Msg sub_in_domain = req(100);
    sub_in_domain.domain = true;
    sub_in_domain.object = 1;
    ASSERT_EQ(call(d, sub_in_domain).ids.size(), 1u);
    Msg clone = req(2);
    clone.type = 5;
    ASSERT_EQ(call(d, clone).move.size(), 1u);
    EXPECT_GT(ipc_live_sessions(), 0);

    // Objects of the game: an event and transfer memory made through system calls.
    EXPECT_EQ(sys(0x45, {}), 0u);
    EXPECT_EQ(sys(0x15, {0, SCRATCH, 0x1000, 3}), 0u);
    EXPECT_EQ(kernel_boot_objects(), 2);
    // An event a service keeps across boots.
    u32 w = 0, r = 0;
    KernelEvent* kept = kernel_create_event_pair(&w, &r);

    kernel_stop_threads(nullptr);
    hle_run_resets();
    kernel_reset();
    EXPECT_EQ(g_sub_closes, 3);  // the two still open, each once
    EXPECT_EQ(ipc_live_sessions(), 0);
    EXPECT_EQ(kernel_boot_objects(), 0);
    kernel_reset();
    EXPECT_EQ(g_sub_closes, 3);

    // The next boot: the kept event under a new handle.
    kernel_init();
    sm = sm_session();
    u32 again = kernel_new_handle(&kept->head);
    EXPECT_EQ(handle_get_typed(again, KOBJ_EVENT), &kept->head);
    EXPECT_EQ(sys(0x11, {again}), 0u);  // SignalEvent through it
    EXPECT_EQ(kept->signalled, 1);
}

TEST_F(Ipc, UnknownServiceIsALoggingStub) {
    testing::internal::CaptureStderr();
    u32 x = get_service(sm, "xyz");
    Msg m = req(9);
    m.arg<u64>(1);
    Reply r = call(x, m);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.raw, std::vector<u8>(64, 0));
    EXPECT_EQ(r.words[1], 8u + 16u);
    EXPECT_NE(err.find("[ipc] no HLE implementation for service 'xyz', using logging stub"), std::string::npos) << err;
    EXPECT_NE(err.find("[ipc] STUB xyz cmd 9 (in 8 bytes, x0 a0 b0 c0) -> ok"), std::string::npos) << err;
}

TEST_F(Ipc, ConnectToOtherPortsFails) {
    static const char name[] = "fsp-srv";
    EXPECT_EQ(sys(0x1F, {0, (u64)name}), KRES_NOT_FOUND);
}

TEST_F(Ipc, FileSystemServiceThroughSessions) {
    fst::SaveDir dir;
    u32 fsp = get_service(sm, "fsp-srv");
    Reply r = call(fsp, req(1005));  // GetGlobalAccessLogMode
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.words[1], 9u);

    u32 sd = open(fsp, req(18));  // OpenSdCardFileSystem
    const char path[] = "/hello.bin";
    memcpy(scratch(0x100), path, sizeof path);
    Msg create = req(0);
    create.x = {{SCRATCH + 0x100, sizeof path}};
    create.arg<u64>(0).arg<u64>(5);
    EXPECT_EQ(call(sd, create).result, 0u);

    Msg open_file = req(8);
    open_file.x = create.x;
    open_file.arg<u32>(3);
    u32 file = open(sd, open_file);
    Msg size = req(4);
    EXPECT_EQ(call(file, size).u64at(0), 5u);
    EXPECT_EQ(read_file_size(dir / "sdcard/hello.bin"), 5);

    // After the close the host file is gone; the stale session answers an error, never freed memory.
    Msg close;
    close.type = 2;
    close.raw_only = true;
    EXPECT_EQ(call(file, close).svc, 0u);
    EXPECT_NE(call(file, size).result, 0u);
}

// ---- Bad input ------------------------------------------------------------------------------------

TEST_F(Ipc, OversizedReplyIsRefusedInsideTheBuffer) {
    memset(reinterpret_cast<void*>(TLS + 256), 0xA5, 256);
    Reply r = call(h, req(200));
    ASSERT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, IPC_RES_MESSAGE_TOO_LARGE);
    EXPECT_TRUE(r.raw.empty());
    EXPECT_EQ(snapshot(TLS + 256, 256), std::vector<u8>(256, 0xA5));
}

TEST_F(Ipc, NinthReturnedObjectIsRefused) {
    Reply r = call(h, req(201));
    EXPECT_EQ(r.result, IPC_RES_OUT_OF_HANDLES);
    EXPECT_EQ(r.move.size(), 8u);
    EXPECT_EQ(g_sub_closes, 1);  // the refused one released what it held
}

struct BadCase {
    const char* what;
    std::vector<u32> words;
    u32 result;
};

TEST_F(Ipc, MalformedMessagesAreRefusedUntouched) {
    const BadCase cases[] = {
        {"B buffer outside guest memory", build([] { Msg m = req(1); m.b = {{0x1000, 16}}; return m; }()),
         IPC_RES_INVALID_POINTER},
        {"X buffer running past the guest range", build([] { Msg m = req(1); m.x = {{0x763FFFFFF0ull, 0x100}}; return m; }()),
         IPC_RES_INVALID_POINTER},
        {"C buffer at a null address", build([] { Msg m = req(1); m.c = {{0, 8}}; return m; }()), IPC_RES_INVALID_POINTER},
        {"descriptors beyond the buffer", {4u | 15u << 16 | 15u << 20 | 15u << 24, 0}, IPC_RES_MESSAGE_TOO_LARGE},
        {"raw data beyond the buffer", {4, 0x3FF}, IPC_RES_MESSAGE_TOO_LARGE},
        {"handles and descriptors beyond the buffer", {4u | 15u << 16 | 1u << 20, 0x80000000u, 15u << 1 | 15u << 5 | 1},
         IPC_RES_MESSAGE_TOO_LARGE},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        memset(reinterpret_cast<void*>(TLS), 0x5A, 256);
        memcpy(reinterpret_cast<void*>(TLS), c.words.data(), 4 * c.words.size());
        std::vector<u8> before = snapshot(TLS, 256);
        int calls = g_echo_calls;
        EXPECT_EQ(sys(0x21, {h}), c.result);
        EXPECT_EQ(snapshot(TLS, 256), before);
        EXPECT_EQ(g_echo_calls, calls);
    }
    // Empty descriptors (address 0, size 0) are how the SDK says "no buffer".
    Msg ok = req(1);
    ok.b = {{0, 0}};
    EXPECT_EQ(call(h, ok).svc, 0u);
}

TEST_F(Ipc, UserBufferMessages) {
    // SendSyncRequestWithUserBuffer: the message lives in the game's buffer for the call.
    u64 ub = SCRATCH + 0x4000;
    std::vector<u32> w = build(req(6), ub);
    memcpy(reinterpret_cast<void*>(ub), w.data(), 4 * w.size());
    EXPECT_EQ(sys(0x22, {ub, 0x1000, h}), 0u);
    u32 words[16];
    memcpy(words, reinterpret_cast<void*>(ub), sizeof words);
    EXPECT_EQ(words[4], SFCO);
    EXPECT_EQ(words[8], 0xC0FFEE06u);
    EXPECT_EQ(cpu()->tls, TLS);
    // A buffer outside guest memory is refused.
    EXPECT_EQ(sys(0x22, {0x1000, 0x1000, h}), IPC_RES_INVALID_POINTER);
}

TEST_F(Ipc, BadSessionHandle) {
    EXPECT_EQ(call(0x1FFF, req(1)).svc, KRES_INVALID_HANDLE);
}

}  // namespace
