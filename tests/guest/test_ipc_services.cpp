// The system services through the IPC layer: each opened through "sm:" as the game opens it, with
// requests in the console's layout and the reply bytes checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "guest/hle/hle.h"
#include "guest/hle/services/services.h"
#include "guest/hle/ipc.h"
#include "core/settings.h"
#include "tests/guest/ipc_test_util.h"

using namespace ipct;

namespace {

// Copies the words in memory order, so on a little-endian host {1} gives the bytes 01 00 00 00.
std::vector<u8> bytes_of(std::initializer_list<u32> words) {
    std::vector<u8> v(4 * words.size());
    size_t i = 0;
    for (u32 w : words) memcpy(&v[4 * i++], &w, 4);
    return v;
}

// Adds zeros up to a multiple of four: 5 bytes become 8, while 16 bytes or none stay as they are.
std::vector<u8> pad4(std::vector<u8> v) {
    v.resize((v.size() + 3) & ~size_t(3), 0);
    return v;
}

// Packs the characters with the first in the lowest byte, so "ja" is 0x616A. The text must have at
// most eight characters, or the shift runs past 64 bits.
u64 code(const char* s) {
    u64 v = 0;
    for (int i = 0; s[i]; i++) v |= (u64)(u8)s[i] << (8 * i);
    return v;
}

// Looks at the flag without clearing it. A handle that names no event also gives false, so a check
// for false alone does not prove that the event exists.
bool signalled(u32 h) {
    auto* ev = reinterpret_cast<KernelEvent*>(handle_get_typed(h, KOBJ_EVENT));
    return ev && __atomic_load_n(&ev->signalled, __ATOMIC_ACQUIRE);
}

using Services = IpcTest;

// ---- Fixed answers -------------------------------------------------------------------------------

struct Case {
    const char* service;
    u32 cmd;
    std::vector<u8> args;
    u32 result;
    std::vector<u8> raw;  // rounded up to whole words, as the reply carries it
};

TEST_F(Services, FixedAnswers) {
    std::vector<u8> uid(g_user_id, g_user_id + 16);
    std::vector<u8> other = uid;
    // Changing one bit of the last byte shows that the whole 16-byte id is compared.
    other[15] ^= 1;
    // Each row is one request on a plain session. Language codes are 64 bits and appear as a low
    // and a high word. For "set" command 2, index 17 is the last of the 18 languages that command
    // 6 reports, and index 18 answers a zero code. Several rows, such as "acc:u0" 777, expect
    // success with 16 zero bytes, others, such as "hid" 999, success with no data.
    const Case cases[] = {
        {"acc:u0", 0, {}, 0, bytes_of({1})},
        {"acc:u0", 1, uid, 0, bytes_of({1})},
        {"acc:u0", 1, other, 0, bytes_of({0})},
        {"acc:u0", 4, {}, 0, uid},
        {"acc:u0", 51, {}, 0, uid},
        {"acc:u0", 150, {}, 0, bytes_of({0})},
        {"acc:u0", 100, {}, 0, {}},
        {"acc:u0", 777, {}, 0, std::vector<u8>(16, 0)},
        {"apm", 1, {}, 0, bytes_of({1})},
        {"apm", 5, {}, 0, {}},
        {"hid", 101, {}, 0, bytes_of({31})},
        {"hid", 121, {}, 0, bytes_of({0, 0})},
        {"hid", 200, {}, 0, bytes_of({1, 0, 0, 0})},
        {"hid", 201, bytes_of({0x03000000}), 0xD401, {}},
        {"hid", 202, {}, 0xD401, {}},
        {"hid", 211, bytes_of({0x03000001}), 0, bytes_of({1})},
        {"hid", 211, bytes_of({0x00010003}), 0, bytes_of({1})},
        {"hid", 211, bytes_of({0x00020003}), 0, bytes_of({0})},
        {"hid", 211, bytes_of({0x00000103}), 0, bytes_of({0})},
        {"hid", 999, {}, 0, {}},
        {"hid:sys", 5, {}, 0, std::vector<u8>(16, 0)},
        {"set", 2, bytes_of({1}), 0, bytes_of({(u32)code("en-US"), (u32)(code("en-US") >> 32)})},
        {"set", 2, bytes_of({17}), 0, bytes_of({(u32)code("pt-BR"), (u32)(code("pt-BR") >> 32)})},
        {"set", 2, bytes_of({18}), 0, bytes_of({0, 0})},
        {"set", 3, {}, 0, bytes_of({15})},
        {"set", 4, {}, 0, bytes_of({1})},
        {"set", 6, {}, 0, bytes_of({18})},
        {"set", 8, {}, 0, bytes_of({0})},
        {"set", 42, {}, 0, std::vector<u8>(16, 0)},
        {"set:sys", 23, {}, 0, bytes_of({1})},
        {"set:sys", 9, {}, 0, std::vector<u8>(16, 0)},
        {"aoc:u", 2, {}, 0, bytes_of({0})},
        {"aoc:u", 3, {}, 0, bytes_of({0})},
        {"aoc:u", 9, {}, 0, std::vector<u8>(16, 0)},
        {"pctl", 7, {}, 0, {}},
        {"time:u", 100, {}, 0, bytes_of({0})},
        {"time:s", 55, {}, 0, std::vector<u8>(16, 0)},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as every row fails at the same source lines.
        SCOPED_TRACE(std::string(c.service) + " cmd " + std::to_string(c.cmd));
        u32 h = get_service(sm, c.service);
        Msg m = req(c.cmd);
        m.args = c.args;
        Reply r = call(h, m);
        // Stops here if the send itself failed, because the result and the data below come from
        // the reply.
        ASSERT_EQ(r.svc, 0u);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.raw, pad4(c.raw));
    }
    // These two answers depend on the settings and on the running program, so they are compared
    // with live values instead of table constants.
    u32 set = get_service(sm, "set");
    EXPECT_EQ(call(set, req(0)).u64at(0), code(settings_language()));
    u32 aoc = get_service(sm, "aoc:u");
    EXPECT_EQ(call(aoc, req(5)).u64at(0), kernel_program_id() + 0x1000);
}

// ---- Accounts -------------------------------------------------------------------------------------

TEST_F(Services, AccountUsersAndProfile) {
    u32 acc = get_service(sm, "acc:u0");
    memset(scratch(), 0xEE, 64);
    Msg list = req(2);
    // Fifteen bytes are one short of a user id: the buffer is zeroed, no partial id is written,
    // and the sixteenth byte keeps its 0xEE.
    list.c = {{SCRATCH, 15}};
    call(acc, list);
    EXPECT_EQ(std::vector<u8>(scratch(), scratch() + 16), [] {
        std::vector<u8> v(15, 0);
        v.push_back(0xEE);
        return v;
    }());
    // Now there is room for two ids, and the one user comes first.
    list.c = {{SCRATCH, 32}};
    call(acc, list);
    EXPECT_EQ(memcmp(scratch(), g_user_id, 16), 0);

    u32 prof = open(acc, req(5));
    memset(scratch(0x100), 0xEE, 0x80);
    Msg get = req(0);
    // The command answers in two places: 56 bytes in the reply (the id, a time at 16, the name
    // from 24) and a 0x80-byte record in this buffer.
    get.b = {{SCRATCH + 0x100, 0x80}};
    Reply r = call(prof, get);
    ASSERT_EQ(r.raw.size(), 56u);
    EXPECT_EQ(memcmp(r.raw.data(), g_user_id, 16), 0);
    EXPECT_EQ(r.u64at(16), 1600000000u);
    EXPECT_EQ(std::string((const char*)r.raw.data() + 24), "Zorv");
    // The record is all zeros, and the 0xEE fill before the call shows that it was really written.
    EXPECT_EQ(std::vector<u8>(scratch(0x100), scratch(0x180)), std::vector<u8>(0x80, 0));
    EXPECT_EQ(call(prof, req(10)).raw, bytes_of({0}));

    u32 mgr = open(acc, req(101));
    EXPECT_EQ(call(mgr, req(1)).u64at(0), 0x1234567890ABCDEFull);
}

// ---- Applet ---------------------------------------------------------------------------------------

// The applet chain as the SDK opens it: through a domain, with each sub-interface an object id.
TEST_F(Services, AppletChainInADomain) {
    u32 oe = get_service(sm, "appletOE");
    Msg conv = req(0);
    // A control message of type 5 turns the session into a domain. The answer, 1, is the object id
    // of the service itself, and from here on each request names its object.
    conv.type = 5;
    EXPECT_EQ(call(oe, conv).u32at(0), 1u);
    // Builds a domain request for command cmd on the object id, all sent over the one session
    // handle oe.
    auto obj = [&](u32 id, u32 cmd) {
        Msg m = req(cmd);
        m.domain = true;
        m.object = id;
        return m;
    };
    Reply r = call(oe, obj(1, 0));
    ASSERT_EQ(r.ids.size(), 1u);
    // Ids are given out in order, so the first object opened after the service itself is 2.
    EXPECT_EQ(r.ids[0], 2u);
    // Domain reply: header with one id, SFCO, then the id (12 + 1 raw words).
    EXPECT_EQ(r.words[1], 13u);
    EXPECT_EQ(r.words[12], 2u);
    u32 proxy = r.ids[0];
    u32 csg = call(oe, obj(proxy, 0)).ids.at(0);
    u32 fns = call(oe, obj(proxy, 20)).ids.at(0);

    r = call(oe, obj(csg, 0));
    ASSERT_EQ(r.copy.size(), 1u);
    u32 ev = r.copy[0];
    // The event starts signalled because a message is already queued.
    EXPECT_TRUE(signalled(ev));
    r = call(oe, obj(csg, 1));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.raw, bytes_of({15}));
    // Taking the last message clears the event, and one more request reports that there is none.
    EXPECT_FALSE(signalled(ev));
    EXPECT_EQ(call(oe, obj(csg, 1)).result, AM_RESULT_NO_MESSAGE);

    EXPECT_EQ(call(oe, obj(csg, 5)).raw, bytes_of({1}));
    EXPECT_EQ(call(oe, obj(csg, 9)).raw, bytes_of({1}));
    // The variable is read on each call, so setting it changes the width at once; the height stays
    // 1080, and unsetting it brings 1920 back.
    setenv("YQVUZURA_DISPLAY_W", "2560", 1);
    EXPECT_EQ(call(oe, obj(csg, 60)).raw, bytes_of({2560, 1080}));
    unsetenv("YQVUZURA_DISPLAY_W");
    EXPECT_EQ(call(oe, obj(csg, 60)).raw, bytes_of({1920, 1080}));

    // The launch parameter: once per boot, for the preselected-user kind only.
    Msg pop = obj(fns, 1);
    pop.arg<u32>(1);
    // Asking for another kind is refused without using the parameter up, as the request for kind 2
    // below still succeeds.
    EXPECT_EQ(call(oe, pop).result, AM_RESULT_NO_LAUNCH_PARAMETER);
    // arg appends, so the old word has to go or the request would still start with kind 1.
    pop.args.clear();
    pop.arg<u32>(2);
    r = call(oe, pop);
    ASSERT_EQ(r.ids.size(), 1u);
    u32 storage = r.ids[0];
    // The first successful request took the parameter, so the same request now finds nothing.
    EXPECT_EQ(call(oe, pop).result, AM_RESULT_NO_LAUNCH_PARAMETER);
    // The storage does not give its bytes itself: it opens an accessor, which answers the size
    // with command 0 and copies data with command 11.
    u32 acc = call(oe, obj(storage, 0)).ids.at(0);
    EXPECT_EQ(call(oe, obj(acc, 0)).u64at(0), 0x88u);
    Msg read = obj(acc, 11);
    // The argument is the offset into the storage, and the buffer size is the number of bytes
    // wanted.
    read.arg<u64>(0);
    read.b = {{SCRATCH, 0x88}};
    call(oe, read);
    u32 head[2];
    memcpy(head, scratch(), 8);
    // The record is two fixed words followed by the 16-byte user id at offset 8.
    EXPECT_EQ(head[0], 0xC79497CAu);
    EXPECT_EQ(head[1], 1u);
    EXPECT_EQ(memcmp(scratch(8), g_user_id, 16), 0);
    // Reads past the end copy nothing.
    memset(scratch(0x200), 0xEE, 16);
    read.args.clear();
    // An offset equal to the size leaves no bytes to copy, so the 0xEE fill must survive.
    read.arg<u64>(0x88);
    read.b = {{SCRATCH + 0x200, 16}};
    call(oe, read);
    EXPECT_EQ(*scratch(0x200), 0xEE);

    // The reply is always eight bytes, so the expected text is padded with zeros; copying at most
    // 7 keeps the last byte zero.
    char lang[8] = {};
    strncpy(lang, settings_language(), 7);
    EXPECT_EQ(call(oe, obj(fns, 21)).raw, std::vector<u8>(lang, lang + 8));
    EXPECT_EQ(std::string((const char*)call(oe, obj(fns, 23)).raw.data()), "1.0.0");

    // A new boot: the queue and the launch parameter come back.
    am_reset();
    // This session is not turned into a domain, so the sub-interfaces come back as handles and
    // open() is used instead of object ids.
    u32 oe2 = get_service(sm, "appletOE");
    u32 proxy2 = open(oe2, req(0));
    u32 fns2 = open(proxy2, req(20));
    Msg pop2 = req(1);
    pop2.arg<u32>(2);
    EXPECT_EQ(call(fns2, pop2).result, 0u);
}

TEST_F(Services, LogPacketBecomesOneLine) {
    u32 lm = get_service(sm, "lm");
    u32 logger = open(lm, req(0));
    // The packet is a 24-byte zero header followed by the fields.
    std::vector<u8> pkt(24, 0);
    // A field is a type byte, a length byte and the text without a terminator, so the text must be
    // shorter than 256 bytes.
    auto field = [&](u8 type, const char* s) {
        pkt.push_back(type);
        pkt.push_back((u8)strlen(s));
        pkt.insert(pkt.end(), s, s + strlen(s));
    };
    field(2, "hello from the game");
    field(3, "hidden");  // line numbers and the like are not printed
    field(6, "zorvmod");
    memcpy(scratch(), pkt.data(), pkt.size());
    Msg m = req(0);
    m.a = {{SCRATCH, pkt.size()}};
    testing::internal::CaptureStderr();
    call(logger, m);
    std::string err = testing::internal::GetCapturedStderr();
    // The text of type 2 comes first, then the text of type 6 after a bar, with one line break at
    // the end.
    EXPECT_NE(err.find("[lm] hello from the game | zorvmod\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("hidden"), std::string::npos);
}

// ---- Controllers ----------------------------------------------------------------------------------

TEST_F(Services, HidResourceAndVibration) {
    u32 hid = get_service(sm, "hid");
    u32 res = open(hid, req(0));
    Reply a = call(res, req(0)), b = call(res, req(0));
    ASSERT_EQ(a.copy.size(), 1u);
    // Both calls must give the same handle to the shared memory, not one handle each.
    EXPECT_EQ(a.copy, b.copy);
    EXPECT_NE(handle_get_typed(a.copy[0], KOBJ_SHARED_MEMORY), nullptr);

    float v[4] = {0.5f, 160.0f, 0.25f, 320.0f};
    Msg send = req(201);
    send.arg<u32>(0x03000001);
    for (float f : v) send.arg(f);
    // The handle and the four floats take 20 bytes, and zeros fill the argument block up to 32.
    send.args.resize(32, 0);
    EXPECT_EQ(call(hid, send).result, 0u);
    Msg get = req(202);
    get.arg<u32>(0x03000001);
    get.args.resize(16, 0);
    Reply r = call(hid, get);
    ASSERT_EQ(r.raw.size(), 16u);
    // Reading the value back through command 202 shows that it was stored for this handle.
    EXPECT_EQ(memcmp(r.raw.data(), v, 16), 0);

    // Send many: handles in the first A buffer, values in the second.
    u32 handles[2] = {0x03000000, 0x00010003};
    // Four floats belong to each handle, so 1 to 4 go to the first and 5 to 8 to the second.
    float vals[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(scratch(), handles, 8);
    memcpy(scratch(0x40), vals, 32);
    Msg many = req(206);
    many.a = {{SCRATCH, 8}, {SCRATCH + 0x40, 32}};
    EXPECT_EQ(call(hid, many).result, 0u);
    // The request is reused for another handle, and since arg appends, the old arguments are
    // cleared first.
    get.args.clear();
    get.arg<u32>(0x00010003);
    get.args.resize(16, 0);
    r = call(hid, get);
    // The second handle must have received the second group, which starts at vals + 4.
    EXPECT_EQ(memcmp(r.raw.data(), vals + 4, 16), 0);
    many.a = {{SCRATCH, 8}, {SCRATCH + 0x40, 16}};  // two handles, one value
    EXPECT_EQ(call(hid, many).result, 0xD401u);
    // Without the second buffer there are no values at all, and the answer is the same error as
    // for a count that does not match.
    many.a = {{SCRATCH, 8}};
    EXPECT_EQ(call(hid, many).result, 0xD401u);

    // With vibration switched off, a handle reads back the neutral value even though 5 to 8 was
    // stored for it above.
    Msg permit = req(204);
    permit.arg<u8>(0);
    call(hid, permit);
    EXPECT_EQ(call(hid, req(205)).raw, bytes_of({0}));
    r = call(hid, get);
    // Neutral means zero at positions 0 and 2, while positions 1 and 3 keep 160 and 320.
    float neutral[4] = {0.0f, 160.0f, 0.0f, 320.0f};
    EXPECT_EQ(memcmp(r.raw.data(), neutral, 16), 0);
    permit.args = {1};
    call(hid, permit);
    EXPECT_EQ(call(hid, req(205)).raw, bytes_of({1}));

    Reply e = call(hid, req(40));
    ASSERT_EQ(e.copy.size(), 1u);
    // The event is handed out unsignalled.
    EXPECT_FALSE(signalled(e.copy[0]));
}

// ---- Settings, parental controls, NFC ------------------------------------------------------------

TEST_F(Services, LanguageListsAndFirmware) {
    u32 set = get_service(sm, "set");
    // Commands 1 and 5 must give the same list for the same buffer.
    for (u32 cmd : {1u, 5u}) {
        memset(scratch(), 0xEE, 32);
        Msg m = req(cmd);
        // 24 bytes hold three 8-byte codes. The count in the reply says three, and the fourth slot
        // must keep its 0xEE fill.
        m.b = {{SCRATCH, 24}};
        EXPECT_EQ(call(set, m).raw, bytes_of({3}));
        u64 codes[4];
        memcpy(codes, scratch(), 32);
        EXPECT_EQ(codes[0], code("ja"));
        EXPECT_EQ(codes[1], code("en-US"));
        EXPECT_EQ(codes[2], code("fr"));
        EXPECT_EQ(codes[3], 0xEEEEEEEEEEEEEEEEull);
    }
    EXPECT_EQ(call(set, req(5)).raw, bytes_of({0}));  // no buffer

    u32 setsys = get_service(sm, "set:sys");
    // The fill makes the last check meaningful: a zero at 0xFF shows that the record was written
    // to its full 0x100 bytes.
    memset(scratch(0x100), 0xEE, 0x100);
    Msg fw = req(3);
    fw.c = {{SCRATCH + 0x100, 0x100}};
    call(setsys, fw);
    const u8* rec = scratch(0x100);
    EXPECT_EQ(std::vector<u8>(rec, rec + 8), (std::vector<u8>{8, 1, 0, 0, 8, 1, 0, 0}));
    EXPECT_EQ(std::string((const char*)rec + 0x68), "8.1.0");
    EXPECT_EQ(std::string((const char*)rec + 0x80), "8.1.0-1.0");
    EXPECT_EQ(rec[0xFF], 0);
}

TEST_F(Services, ParentalControlsAndNfc) {
    // All four service names must open an interface that behaves the same.
    for (const char* name : {"pctl", "pctl:s", "pctl:a", "pctl:r"}) {
        u32 p = get_service(sm, name);
        u32 svc = open(p, req(1));
        EXPECT_EQ(call(svc, req(1018)).raw, bytes_of({0}));
        EXPECT_EQ(call(svc, req(1032)).raw, bytes_of({0}));
        EXPECT_EQ(call(svc, req(1)).raw, std::vector<u8>(16, 0));
    }

    u32 nfp = get_service(sm, "nfp:user");
    u32 user = open(nfp, req(0));
    Msg list = req(2);
    // Four bytes can't hold an 8-byte device handle, so the count is 0; with eight bytes the one
    // device is listed.
    list.b = {{SCRATCH, 4}};
    EXPECT_EQ(call(user, list).raw, bytes_of({0}));
    list.b = {{SCRATCH, 8}};
    EXPECT_EQ(call(user, list).raw, bytes_of({1}));
    call(user, req(0));
    call(user, req(3));
    // Both state commands read 1 after the calls to 0 and 3, and command 1 takes the first of them
    // back to 0.
    EXPECT_EQ(call(user, req(19)).raw, bytes_of({1}));
    EXPECT_EQ(call(user, req(20)).raw, bytes_of({1}));
    EXPECT_EQ(call(user, req(7)).result, 0x8073u);
    EXPECT_EQ(call(user, req(22)).raw, bytes_of({0xD8}));
    call(user, req(1));
    EXPECT_EQ(call(user, req(19)).raw, bytes_of({0}));
}

// ---- Time -----------------------------------------------------------------------------------------

struct TzCase {
    // A rule string in POSIX form, so the result does not depend on installed zone files. Its sign
    // runs the other way round: "EST5" is five hours behind UTC and "JST-9" nine hours ahead.
    const char* tz;
    i64 t;
    // Seconds to add to UTC to get local time, daylight saving included: -4 hours for New York in
    // July and -5 in January.
    i32 offset;
    i32 dst;
    u8 hour;
};

TEST_F(Services, TimeZoneAnswersFollowTheHostZone) {
    u32 time_u = get_service(sm, "time:u");
    u32 tzs = open(time_u, req(3));
    Reply r = call(tzs, req(0));
    EXPECT_EQ(r.raw, pad4(std::vector<u8>{'U', 'T', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const char* old_tz = getenv("TZ");
    // The text is copied because setenv may invalidate the pointer from getenv. The pointer is
    // still tested later, as an unset variable is not the same as an empty one.
    std::string saved = old_tz ? old_tz : "";
    // 2021-07-01 12:00:00 UTC (Thursday, day 181) and 2021-01-15 12:00:00 UTC.
    const TzCase cases[] = {
        {"UTC0", 1625140800, 0, 0, 12},
        {"EST5EDT,M3.2.0,M11.1.0", 1625140800, -4 * 3600, 1, 8},
        {"EST5EDT,M3.2.0,M11.1.0", 1610712000, -5 * 3600, 0, 7},
        {"JST-9", 1610712000, 9 * 3600, 0, 21},
    };
    for (const TzCase& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
        setenv("TZ", c.tz, 1);
        // Makes the C library read TZ again; without it the old zone could stay in force.
        tzset();
        Msg local = req(101);
        local.arg<u64>((u64)c.t);
        r = call(tzs, local);
        ASSERT_EQ(r.raw.size(), 32u);
        // The 32-byte reply holds the calendar time first, with the hour at byte 4, then the zone
        // name at 16, the daylight flag at 24 and the offset at 28.
        EXPECT_EQ(r.raw[4], c.hour);
        EXPECT_EQ(std::string((const char*)&r.raw[16]), "LCL");
        EXPECT_EQ((i32)r.u32at(24), c.dst);
        EXPECT_EQ((i32)r.u32at(28), c.offset);

        // UTC answers never move with the zone.
        Msg utc = req(100);
        utc.arg<u64>((u64)c.t);
        r = call(tzs, utc);
        // The expected bytes are written out for the July time; the loop meets it once under UTC
        // and once under New York, and both must match.
        if (c.t == 1625140800) {
            std::vector<u8> want(32, 0);
            u16 year = 2021;
            memcpy(&want[0], &year, 2);
            want[2] = 7, want[3] = 1, want[4] = 12;
            want[8] = 4;    // Thursday
            // Days before 1 July 2021: 31 + 28 + 31 + 30 + 31 + 30 = 181.
            want[12] = 181;  // day of year, from 0
            memcpy(&want[16], "UTC", 3);
            EXPECT_EQ(r.raw, want);
        }

        // Local calendar time back to posix time, written to the first C buffer.
        memset(scratch(), 0, 8);
        Msg back = req(201);
        // Eight bytes: the year in two, then month, day, hour, minute, second and one more zero
        // byte. The hour is the local one, so the conversion has to use the zone.
        back.arg<u16>(2021).arg<u8>(c.t == 1625140800 ? 7 : 1).arg<u8>(c.t == 1625140800 ? 1 : 15).arg<u8>(c.hour)
            .arg<u8>(0).arg<u8>(0).arg<u8>(0);
        back.c = {{SCRATCH, 8}};
        // The reply counts the matching times. It is 1 here, and the time in the buffer must be
        // the one the case started from.
        EXPECT_EQ(call(tzs, back).raw, bytes_of({1}));
        i64 t;
        memcpy(&t, scratch(), 8);
        EXPECT_EQ(t, c.t);
    }
    // TZ belongs to the whole process, so later tests need it back, and the last tzset puts it
    // into force.
    if (old_tz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(Services, ClocksAndSharedMemory) {
    u32 time_s = get_service(sm, "time:s");
    u32 clock = open(time_s, req(0));
    // The service's answer must lie between two readings of the host clock, which holds even if a
    // second passes in between.
    i64 before = (i64)time(nullptr);
    u64 now = call(clock, req(0)).u64at(0);
    EXPECT_GE((i64)now, before);
    EXPECT_LE((i64)now, (i64)time(nullptr));
    Reply ctx = call(clock, req(2));
    ASSERT_EQ(ctx.raw.size(), 32u);
    // The last 16 bytes of the context are the fixed id of the clock source, and its first eight
    // appear again in the replies below.
    EXPECT_EQ(memcmp(&ctx.raw[16], "YQVuzura\x01\x02\x03\x04\x05\x06\x07\x08", 16), 0);

    u32 steady = open(time_s, req(2));
    Reply pt = call(steady, req(0));
    ASSERT_EQ(pt.raw.size(), 24u);
    // The tick counter runs at 19200000 per second, so the division gives whole seconds.
    EXPECT_EQ(pt.u64at(0), rt_ticks() / 19200000);
    EXPECT_EQ(memcmp(&pt.raw[8], "YQVuzura", 8), 0);

    Reply shm = call(time_s, req(20));
    ASSERT_EQ(shm.copy.size(), 1u);
    // Asking again gives the same handle, so one block is shared by all who ask.
    EXPECT_EQ(call(time_s, req(20)).copy, shm.copy);
    const u64 at = 0x7500200000;
    // The fill is there before the block is mapped, so the values found below must have come from
    // the mapping.
    memset(reinterpret_cast<void*>(at), 0xEE, 0x1000);
    ASSERT_EQ(sys(0x13, {shm.copy[0], at, 0x1000, 1}), 0u);
    const u8* p = reinterpret_cast<const u8*>(at);
    // The clock source id appears at three places in the block and must be the same in each.
    for (u64 off : {0x10ull, 0x50ull, 0x98ull}) EXPECT_EQ(memcmp(p + off, "YQVuzura", 8), 0) << off;
    i64 offset;
    u64 secs;
    memcpy(&offset, p + 0x40, 8);
    memcpy(&secs, p + 0x48, 8);
    // Wall time is the stored offset plus the stored steady seconds, and two seconds of slack
    // cover the time between the reads.
    EXPECT_NEAR((double)(offset + (i64)secs), (double)time(nullptr), 2.0);
    EXPECT_EQ(p[0xCC], 0);
    time_reset();
    EXPECT_NE(call(time_s, req(20)).copy, shm.copy);  // a new boot makes it again
}

}  // namespace
