// The display layer (nn::vi and nv:: SDK functions replaced by host functions) and the vsync
// thread that paces the game: it signals the display's vsync event every 16,666,667 ns.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "guest/hle/hle.h"
#include "guest/hle/services/services.h"
#include "plat/log.h"
#include "plat/plat.h"
#include "core/settings.h"

// Paces the game from a host thread that signals one vsync event per period, and answers the
// display functions with opaque blocks or plain success. The first vi_vsync_handles call creates
// the event and its thread, which then last as long as the process. vi_reset drops only the
// handles, and the next request gives the same event new ones. vi_lock guards the setup, while the
// vsync count, its time and the readable handle are published with atomics for readers that take
// no lock.
u64 g_vsync_count = 0;
u64 g_vsync_ns = 0;
KernelEvent* vsync_event = nullptr;
u32 vsync_w = 0, vsync_r = 0;
u64 g_native_window = 0;

namespace {

// Two guest threads may open the display at once; the event and thread must exist only once.
std::mutex vi_lock;
// Caps the reports of a late timer at 40 for the whole process.
std::atomic<int> late_logged{0};
std::atomic<ViFocusQuery> g_vi_focus_query{nullptr};

void* vsync_thread(void*) {
    plat_thread_realtime(VSYNC_PERIOD_NS);
    plat_thread_perf_core(PLAT_THREAD_VSYNC);
    u64 base = plat_now_ns();
    for (;;) {
        u64 deadline = base + VSYNC_PERIOD_NS;
        plat_sleep_until_ns(deadline);
        u64 now = plat_now_ns();
        // Deadlines follow from the previous deadline, not from the wake-up time, so a thread that
        // wakes 1 ms late does not push back the following ticks.
        base = vsync_next_base(deadline, now);
        // A suppressed tick leaves the count, the time and the event alone, but base has already
        // moved on, so the rhythm holds when signalling resumes.
        if (!vsync_should_signal()) continue;
        // Count and time are stored before the event is signalled, so a waiter it wakes can
        // already read the values of this vsync.
        __atomic_add_fetch(&g_vsync_count, 1, __ATOMIC_ACQ_REL);
        __atomic_store_n(&g_vsync_ns, now, __ATOMIC_RELEASE);
        // kernel_signal walks the list of waiting threads, which g_klock protects.
        pthread_mutex_lock(&g_klock);
        kernel_signal(vsync_event);
        pthread_mutex_unlock(&g_klock);
    }
    return nullptr;
}

int nothing(GuestCpu*) { return 0; }

int ok0(GuestCpu* cpu) {
    cpu->x[0] = 0;
    return 0;
}

int store_block(GuestCpu* cpu) {
    u64* out = reinterpret_cast<u64*>(cpu->x[0]);
    // The block only gives the game a distinct, non-null address to pass back; each call allocates
    // another one.
    if (out) *out = hle_alloc(256);
    cpu->x[0] = 0;
    return 0;
}

int vi_get_native_window(GuestCpu* cpu) {
    u64* out = reinterpret_cast<u64*>(cpu->x[0]);
    {
        std::lock_guard<std::mutex> g(vi_lock);
        // One window serves every layer until vi_reset clears it, so repeated calls return the
        // same address.
        if (!g_native_window) g_native_window = hle_alloc(256);
    }
    if (out) *out = g_native_window;
    cpu->x[0] = 0;
    return 0;
}

int vi_get_vsync_event(GuestCpu* cpu) {
    u32 r = vi_vsync_handles();
    static const char* attach = "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";
    // x0 is not touched: it still holds the game's event pointer, which is also the first argument
    // of the attach function.
    cpu->x[1] = r;
    cpu->x[2] = 0;
    cpu->x[3] = 1;  // automatic clear
    guest_call(cpu, guest_sym(attach));
    cpu->x[0] = 0;
    return 0;
}

}  // namespace

u32 vi_vsync_handle() { return __atomic_load_n(&vsync_r, __ATOMIC_ACQUIRE); }

u32 vi_vsync_handles() {
    std::lock_guard<std::mutex> g(vi_lock);
    if (!vsync_event) {
        u32 w = 0, r = 0;
        // Must be set before the thread starts, because vsync_thread signals it without a check.
        vsync_event = kernel_create_event_pair(&w, &r);
        vsync_w = w;
        __atomic_store_n(&vsync_r, r, __ATOMIC_RELEASE);
        pthread_t t;
        if (pthread_create(&t, nullptr, vsync_thread, nullptr) == 0) pthread_detach(t);
        else rt_log("[vi] could not start the vsync thread\n");
    } else if (vsync_r == 0) {
        // Reached after a reset: the event and its thread still exist, but the handle table was
        // emptied, so only new handles are made. A second thread would double the rate.
        vsync_w = kernel_new_handle(&vsync_event->head);
        __atomic_store_n(&vsync_r, kernel_new_handle(&vsync_event->head), __ATOMIC_RELEASE);
    }
    return vsync_r;
}

void vi_set_focus_query(ViFocusQuery query) { g_vi_focus_query.store(query, std::memory_order_release); }

int vi_window_focused() {
    ViFocusQuery query = g_vi_focus_query.load(std::memory_order_acquire);
    // Without a registered query the window counts as unfocused, which stops the vsync signal if
    // pause_unfocused is set.
    return query ? query() : 0;
}

bool vsync_should_signal() {
    static int hidden = -1, shot = -1;
    // Either flag keeps the signal going whatever the focus or the pause setting.
    if (rt_env_set_flag(&hidden, "YQVUZURA_HIDDEN") || rt_env_set_flag(&shot, "YQVUZURA_WINDOW_SHOT"))
        return true;
    if (!g_settings.pause_unfocused) return true;
    return vi_window_focused() != 0;
}

// A wake-up 20 ms late keeps the deadline, so the next one, 16.7 ms on, has already passed and the
// lost time is caught up. One 60 ms late restarts the period from now.
u64 vsync_next_base(u64 deadline, u64 now) {
    // More than four periods after the previous deadline: the timer slipped (a suspended machine,
    // a lost real-time policy); restart the period from now instead of firing a burst.
    if (now <= deadline + 50000001ull) return deadline;
    if (late_logged.fetch_add(1) < 40) {
        i32 rt = plat_thread_realtime_check(VSYNC_PERIOD_NS);
        const char* policy = rt == 0 ? "holds" : rt == 1 ? "was gone: set again" : "unknown";
        int focused = vi_window_focused() ? 1 : 0;
        rt_log("[vi] vsync timer late by %llums (window focused %d, real-time policy %s)\n",
               (unsigned long long)((now - deadline) / 1000000), focused, policy);
    }
    return now;
}

void vi_reset() {
    std::lock_guard<std::mutex> g(vi_lock);
    vsync_w = 0;
    // Zero is what sends the next vi_vsync_handles call to its branch for new handles.
    __atomic_store_n(&vsync_r, 0u, __ATOMIC_RELEASE);
    g_native_window = 0;
}

HLE_IMPL("_ZN2nn2vi10InitializeEv", nothing);
HLE_IMPL("_ZN2nn2vi8FinalizeEv", nothing);
HLE_IMPL("_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", nothing);
HLE_IMPL("_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", nothing);
HLE_IMPL("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", store_block);
HLE_IMPL("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", store_block);
HLE_IMPL("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", ok0);
HLE_IMPL("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", vi_get_native_window);
HLE_IMPL("_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", vi_get_vsync_event);
HLE_IMPL("_ZN2nv18InitializeGraphicsEPvm", nothing);
HLE_IMPL("_ZN2nv16FinalizeGraphicsEv", nothing);
HLE_IMPL("_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", nothing);
HLE_IMPL("_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", nothing);
RT_RESET(vi_reset, RESET_VI);
