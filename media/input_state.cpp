// The controller state the game reads through nn::hid: one full-key controller, id 0, assembled at
// each read from the keyboard, the active gamepad, the scripts, the press latch and the Plus
// injection; the style-set query and event; the vibration device handles.
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "media/input_internal.h"
#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "guest/hle/ipc.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"

#define LOG_AREA "[input] "

int g_inject_plus = 0;

namespace {

constexpr u32 NPAD_ATTR_CONNECTED = 1;
constexpr u32 NPAD_STYLE_FULLKEY = 1;
constexpr u32 VIBRATION_STYLE_FULLKEY = 3;
constexpr u32 VIBRATION_DEVICE_LRA = 1;
constexpr int VIBRATION_DEVICES = 2;
constexpr u64 PLUS_INJECT_FRAMES = 10;
constexpr u64 CONTROLLER_ID_OFFSET = 8;  // the id lies 8 bytes into the game's controller object

std::atomic<InputFrameCounter> g_frame_counter{nullptr};

u64 presented_frames() {
    InputFrameCounter count = g_frame_counter.load(std::memory_order_acquire);
    return count ? count() : 0;
}
constexpr i32 DIR_LOW = -16000, DIR_HIGH = 16001;
constexpr u64 SAMPLE_LOG_EVERY = 600;
constexpr int SAMPLE_LOG_MAX = 6;

struct NpadState {
    i64 sampling;
    u64 buttons;
    i32 lx, ly, rx, ry;
    u32 attributes;
    u32 reserved;
};
static_assert(sizeof(NpadState) == INPUT_STATE_SIZE);

std::atomic<i64> g_sampling{0};
std::atomic<u64> g_controller_obj{0};
// Touched only by the reader: the game polls from one thread.
u64 g_tap_set = 0, g_tap_frame = 0, g_plus_end = 0, g_last_buttons = ~0ull;
std::atomic<int> g_sample_logs{0};

i32 clamp_stick(i64 v) { return (i32)std::clamp<i64>(v, -INPUT_STICK_MAX, INPUT_STICK_MAX); }

u64 stick_bits(i32 x, i32 y, int shift) {
    u64 b = 0;
    if (x < DIR_LOW) b |= 1;
    if (y >= DIR_HIGH) b |= 2;
    if (x >= DIR_HIGH) b |= 4;
    if (y < DIR_LOW) b |= 8;
    return b << shift;
}

bool script_logs() { return input_env("YQVUZURA_INPUT") != nullptr; }

void watch_pad(u64 id_addr) {
    static std::atomic<int> s_asked{-1};  // YQVUZURA_WATCH_PAD set; decided at the first read
    int asked = s_asked.load(std::memory_order_relaxed);
    if (asked < 0) s_asked.store(asked = input_env("YQVUZURA_WATCH_PAD") != nullptr);
    if (!asked || g_watch_lo) return;
    unsigned lo = 0xA8, hi = 0xE0;
    sscanf(input_env("YQVUZURA_WATCH_PAD"), "%x,%x", &lo, &hi);
    g_watch_lo = id_addr + lo - 0xA0;
    g_watch_hi = id_addr + hi - 0xA0;
    rt_log(LOG_AREA "watching controller object %llx\n", (unsigned long long)(id_addr - CONTROLLER_ID_OFFSET));
}

// The latch's read side: held buttons are seen, taps show until the next presented frame.
// Each locked operation is skipped when it would change nothing, so a read with nothing pressed
// costs one atomic increment (the sampling number) and plain loads.
u64 take_taps(u64 live) {
    if (g_input.press_unseen.load(std::memory_order_relaxed) & live) g_input.press_unseen.fetch_and(~live);
    u64 taps = g_input.tap_buttons.load(std::memory_order_relaxed) ? g_input.tap_buttons.exchange(0) : 0;
    if (!taps && !g_tap_set) return 0;
    u64 now = presented_frames();
    if (taps) {
        g_tap_set |= taps;
        g_tap_frame = now;
        if (script_logs()) rt_log(LOG_AREA "short press %#llx\n", (unsigned long long)taps);
    } else if (now > g_tap_frame) {
        g_tap_set = 0;
    }
    return g_tap_set;
}

u64 plus_injection() {
    if (__atomic_load_n(&g_inject_plus, __ATOMIC_RELAXED) > 0) {
        g_plus_end = presented_frames() + PLUS_INJECT_FRAMES;
        __atomic_store_n(&g_inject_plus, 0, __ATOMIC_RELAXED);
    }
    return g_plus_end && presented_frames() < g_plus_end ? (u64)INPUT_PLUS : 0;
}

void fill_id0(NpadState* s, u64 id_addr, u64 lr) {
    u64 none = 0;
    if (!g_controller_obj.load(std::memory_order_relaxed))
        g_controller_obj.compare_exchange_strong(none, id_addr - CONTROLLER_ID_OFFSET);
    watch_pad(id_addr);
    bool captured = menu_input_captured();
    u64 live = g_input.key_buttons.load() | g_input.pad_buttons.load();
    u64 taps = take_taps(live);
    u64 buttons = g_input.script_buttons.load();
    if (!captured) buttons |= taps | live;
    buttons |= plus_injection();
    auto axis = [captured](const std::atomic<i32>& k, const std::atomic<i32>& p, const std::atomic<i32>& sc) {
        i64 v = sc.load();
        if (!captured) v += (i64)k.load() + p.load();
        return clamp_stick(v);
    };
    s->lx = axis(g_input.key_lx, g_input.pad_lx, g_input.script_lx);
    s->ly = axis(g_input.key_ly, g_input.pad_ly, g_input.script_ly);
    s->rx = axis(g_input.key_rx, g_input.pad_rx, g_input.script_rx);
    s->ry = axis(g_input.key_ry, g_input.pad_ry, g_input.script_ry);
    buttons |= stick_bits(s->lx, s->ly, 16) | stick_bits(s->rx, s->ry, 20);
    s->buttons = buttons;
    s->attributes = NPAD_ATTR_CONNECTED;
    if (buttons != g_last_buttons && script_logs())
        rt_log(LOG_AREA "id %#x buttons %#llx (sampling %lld, lr %llx)\n", 0u, (unsigned long long)buttons,
               (long long)s->sampling, (unsigned long long)lr);
    g_last_buttons = buttons;
}

u32 read_id(u64 addr) {
    if (!kernel_guest_range(addr, 4)) return ~0u;
    u32 id;
    memcpy(&id, reinterpret_cast<const void*>(addr), 4);
    return id;
}

template <typename T>
void put(u64 rec, size_t offset, T v) {
    memcpy(reinterpret_cast<void*>(rec + offset), &v, sizeof v);
}

int hid_state(GuestCpu* cpu) {
    input_fill_state(cpu);
    return 0;
}

int hid_style_set(GuestCpu* cpu) {
    u32 id = read_id(cpu->x[0]);
    RT_LOG_CAPPED(4, LOG_AREA "GetNpadStyleSet id %#x\n", id);
    cpu->x[0] = id == 0 ? NPAD_STYLE_FULLKEY : 0;
    return 0;
}

int hid_bind_style_event(GuestCpu* cpu) {
    static const char* attach =
        "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";
    u64 event = cpu->x[1], mode = cpu->x[2];
    u32 w = 0, r = 0;
    KernelEvent* ev = kernel_create_event_pair(&w, &r);
    pthread_mutex_lock(&g_klock);
    kernel_signal(ev);
    pthread_mutex_unlock(&g_klock);
    cpu->x[0] = event;
    cpu->x[1] = r;
    cpu->x[2] = 0;
    cpu->x[3] = mode;
    guest_call(cpu, guest_sym(attach));
    rt_log(LOG_AREA "style set update event bound\n");
    return 0;
}

int hid_init_vibration(GuestCpu*) { return 0; }

int hid_vibration_handles(GuestCpu* cpu) {
    i32 len = (i32)cpu->x[1];
    u64 out = cpu->x[0];
    cpu->x[0] = (u64)(i64)len;
    if (len <= 0) return 0;
    int n = len < VIBRATION_DEVICES ? (int)len : VIBRATION_DEVICES;
    cpu->x[0] = 0;
    if (!kernel_guest_range(out, 4ull * n)) return 0;
    u32 id = read_id(cpu->x[2]) & 0xFF;
    for (int i = 0; i < n; i++) {
        u32 h = VIBRATION_STYLE_FULLKEY | id << 8 | (u32)i << 16;
        memcpy(reinterpret_cast<void*>(out + 4ull * i), &h, 4);
    }
    cpu->x[0] = (u64)n;
    return 0;
}

int hid_vibration_info(GuestCpu* cpu) {
    u64 out = cpu->x[0];
    if (!kernel_guest_range(out, 8)) return 0;
    int dev = input_vibration_device(read_id(cpu->x[1]));
    u32 info[2] = {VIBRATION_DEVICE_LRA, dev < 0 ? 0u : (u32)dev + 1};
    memcpy(reinterpret_cast<void*>(out), info, 8);
    return 0;
}

}  // namespace

void input_set_frame_counter(InputFrameCounter count) { g_frame_counter.store(count, std::memory_order_release); }

void input_fill_state(GuestCpu* cpu) {
    u64 rec = cpu->x[0], id_addr = cpu->x[1];
    i64 sampling = g_sampling.fetch_add(1) + 1;
    if (sampling % SAMPLE_LOG_EVERY == 1 && g_sample_logs.fetch_add(1) < SAMPLE_LOG_MAX)
        rt_log(LOG_AREA "GetNpadState id %#x lr %llx\n", read_id(id_addr), (unsigned long long)cpu->x[30]);
    // A record outside guest memory is the game's bug; writing it would corrupt the host.
    if (!kernel_guest_range(rec, INPUT_STATE_SIZE)) return;
    NpadState s{};
    s.sampling = sampling;
    if (read_id(id_addr) == 0) fill_id0(&s, id_addr, cpu->x[30]);
    // Field by field: one block copy of a record just written field by field on the stack
    // stalls on store forwarding.
    put(rec, offsetof(NpadState, sampling), s.sampling);
    put(rec, offsetof(NpadState, buttons), s.buttons);
    put(rec, offsetof(NpadState, lx), s.lx);
    put(rec, offsetof(NpadState, ly), s.ly);
    put(rec, offsetof(NpadState, rx), s.rx);
    put(rec, offsetof(NpadState, ry), s.ry);
    put(rec, offsetof(NpadState, attributes), s.attributes);
    put(rec, offsetof(NpadState, reserved), s.reserved);
}

int input_vibration_device(u32 h) {
    if (h == 0x03000000 || h == 0x03000001) return (int)(h & 1);
    u32 lo = h & 0xFF;
    if ((h >> 8 & 0xFF) != 0 || (h >> 24) != 0 || h >= 0x20000) return -1;
    if (lo != 3 && lo != 4 && lo != 5) return -1;
    int dev = (int)(h >> 16 & 0xFF);
    return dev < VIBRATION_DEVICES ? dev : -1;
}

u64 input_controller_object() { return g_controller_obj.load(); }

void input_reboot_reset() {
    g_controller_obj.store(0);
    __atomic_store_n(&g_inject_plus, 0, __ATOMIC_RELAXED);
}

HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj", hid_state);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj", hid_state);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj", hid_state);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj", hid_state);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj", hid_state);
HLE_IMPL("_ZN2nn3hid15GetNpadStyleSetERKj", hid_style_set);
HLE_IMPL("_ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE",
         hid_bind_style_event);
HLE_IMPL("_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE", hid_init_vibration);
HLE_IMPL("_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
         hid_vibration_handles);
HLE_IMPL("_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE",
         hid_vibration_info);
RT_RESET(input_reboot_reset, RESET_INPUT_REBOOT);
