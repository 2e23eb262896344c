// Command memory and recording: command buffers append records to blocks of the game's own
// memory; when a block runs out, the game's callback adds the next one and a continuation record
// links the two.
#include "nvn/cmdbuf.h"

#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/cmdbuf_write.h"
#include "nvn/objects.h"
#include "nvn/seams.h"

#define LOG_AREA "[nvn] "

namespace {

u64 g_copy_row_stride;
u64 g_copy_image_stride;

constexpr int CALLBACK_ATTEMPTS = 2;

// The game's callback: x0 the object, x1 the event, x2 the smallest block that helps, x3 its data.
// The game code may change every register; the caller's x0..x7 are put back.
void run_callback(GuestCpu* cpu, NvnCmdMemory* m, u64 need) {
    u64 saved[8];
    memcpy(saved, cpu->x, sizeof saved);
    cpu->x[0] = m->object;
    cpu->x[1] = NVN_CMD_EVENT_OUT_OF_COMMAND_MEMORY;
    cpu->x[2] = need;
    cpu->x[3] = m->callback_data;
    guest_call(cpu, m->callback);
    memcpy(cpu->x, saved, sizeof saved);
}

// The opcode-0, opcode-1 and opcode-51 records: every slot zero but the continuation address.
u8* write_marker(GuestCpu* cpu, NvnCmdMemory* m, u32 op) {
    u8* r = cmd_reserve(cpu, m, op, NVN_CMD_BASE_SIZE);
    memset(r + NVN_CMD_HEADER_SIZE, 0, NVN_CMD_BASE_SIZE - NVN_CMD_HEADER_SIZE);
    return r;
}

}  // namespace

// ---- Shared by every record writer ----------------------------------------------------------------

void nvn_guest_fail(u64 addr, u64 len, const char* call) {
    rt_fatal_msg("nvn: %s was handed %llx (%llu bytes), which is not game memory", call, (unsigned long long)addr,
                 (unsigned long long)len);
    rt_fatal_trace();
}

void cmdbuf_uninitialized(u64 object, const char* call) {
    rt_fatal_msg("nvn: %s on command buffer %llx, which was never initialized", call, (unsigned long long)object);
    rt_fatal_trace();
}

u8* cmd_make_room(GuestCpu* cpu, NvnCmdMemory* m, u32 size) {
    for (int attempt = 0;; attempt++) {
        if (m->base && m->used + size + NVN_CMD_MARGIN <= m->capacity) return reinterpret_cast<u8*>(m->base + m->used);
        if (!m->callback || attempt == CALLBACK_ATTEMPTS) {
            rt_fatal_msg("nvn: out of command memory (need %u)\n", size);
            rt_fatal_trace();
        }
        run_callback(cpu, m, (u64)size + NVN_CMD_MARGIN);
    }
}

u8* cmd_var(GuestCpu* cpu, NvnCmdMemory* m, u32 op, const CmdArgs& a, u64 count, u32 elem, u64 src) {
    // In 64 bits and checked before anything is written: a count near 2^28 of 16-byte entries
    // must not wrap into a small record with a huge copy behind it.
    u64 payload = count <= UINT32_MAX / elem ? count * elem : UINT64_MAX;
    u64 size = payload <= UINT32_MAX ? nvn_cmd_var_size(payload) : UINT64_MAX;
    if (size > UINT32_MAX - NVN_CMD_MARGIN) {
        RT_LOG_CAPPED(5, LOG_AREA "a %llu-byte command payload (op %u) cannot be recorded; call dropped\n",
                      (unsigned long long)payload, op);
        return nullptr;
    }
    if (src && payload) nvn_guest_check(src, payload, "a command-buffer call");
    u8* r = cmd_reserve(cpu, m, op, (u32)size);
    cmd_put_base_slots(r, a);
    if (!payload) return r;
    // Readers go by the count slot: without a source the entries are zeros, never stale bytes.
    if (src) memcpy(r + NVN_CMD_PAYLOAD_AT, reinterpret_cast<const void*>(src), payload);
    else memset(r + NVN_CMD_PAYLOAD_AT, 0, payload);
    return r;
}

i64 nvn_env_int(const char* name, i64 unset) {
    const char* s = getenv(name);
    return s && *s ? strtoll(s, nullptr, 10) : unset;
}

u64 cmdbuf_copy_row_stride() { return g_copy_row_stride; }
u64 cmdbuf_copy_image_stride() { return g_copy_image_stride; }

void cmdbuf_set_copy_strides(u64 row, u64 image) {
    g_copy_row_stride = row;
    g_copy_image_stride = image;
}

void cmdbuf_reset() {
    g_copy_row_stride = 0;
    g_copy_image_stride = 0;
}
RT_RESET(cmdbuf_reset, RESET_CMDBUF);

// ---- Entry points -----------------------------------------------------------------------------------

namespace {

int hle_nvnCommandBufferInitialize(GuestCpu* cpu) {
    u64 object = cpu->x[0];
    nvn_guest_check(object, 8, "nvnCommandBufferInitialize");
    // Listed with the other NVN records, so a reboot frees the ones the game never finalized.
    NvnCmdMemory* m = static_cast<NvnCmdMemory*>(nvn_alloc_record(sizeof(NvnCmdMemory), "a command buffer"));
    m->object = object;
    *reinterpret_cast<u64*>(object) = reinterpret_cast<u64>(m);
    cpu->x[0] = 1;
    return 0;
}

int hle_nvnCommandBufferFinalize(GuestCpu* cpu) {
    u64 object = cpu->x[0];
    nvn_guest_check(object, 8, "nvnCommandBufferFinalize");
    nvn_free_record(reinterpret_cast<NvnCmdMemory*>(*reinterpret_cast<u64*>(object)));
    *reinterpret_cast<u64*>(object) = 0;
    return 0;
}

int hle_nvnCommandBufferAddCommandMemory(GuestCpu* cpu) {
    NvnCmdMemory* m = cmdbuf_of(cpu, "nvnCommandBufferAddCommandMemory");
    // The pool's storage address is the first field of its host record.
    u64 pool = nvn_object_record(cpu->x[1], "nvnCommandBufferAddCommandMemory");
    u64 offset = cpu->x[2], size = cpu->x[3];
    u64 storage = pool ? *reinterpret_cast<const u64*>(pool) : 0;
    u64 block = storage + offset;
    // A block that cannot take one record and the margin would strand the next record; a block
    // outside game memory would have records written over the program's own memory.
    if (!storage || size < NVN_CMD_BASE_SIZE + NVN_CMD_MARGIN || !nvn_guest_span_ok(block, size) ||
        block % 8 != 0) {
        RT_LOG_CAPPED(5, LOG_AREA "AddCommandMemory refused: pool %llx offset %llx size %llu\n",
                      (unsigned long long)cpu->x[1], (unsigned long long)offset, (unsigned long long)size);
        return 0;
    }
    if (m->recording && m->base) {
        u8* r = reinterpret_cast<u8*>(m->base + m->used);
        memset(r, 0, NVN_CMD_BASE_SIZE);
        reinterpret_cast<u32*>(r)[0] = NVN_OP_JUMP;
        reinterpret_cast<u32*>(r)[1] = NVN_CMD_BASE_SIZE;
        reinterpret_cast<u64*>(r)[1] = block;
        cmd_fences_next_block(m);
    }
    m->base = block;
    m->capacity = size;
    m->used = 0;
    return 0;
}

int hle_nvnCommandBufferBeginRecording(GuestCpu* cpu) {
    NvnCmdMemory* m = cmdbuf_of(cpu, "nvnCommandBufferBeginRecording");
    // Recording first: a block the callback adds while making room links back to the old one.
    m->recording = 1;
    m->start = reinterpret_cast<u64>(write_marker(cpu, m, NVN_OP_BARRIER));
    cmd_fences_begin(m);
    return 0;
}

int hle_nvnCommandBufferEndRecording(GuestCpu* cpu) {
    NvnCmdMemory* m = cmdbuf_of(cpu, "nvnCommandBufferEndRecording");
    cmd_fences_end(m, write_marker(cpu, m, NVN_OP_END));
    m->recording = 0;
    cpu->x[0] = m->start;
    return 0;
}

int hle_nvnCommandBufferIsRecording(GuestCpu* cpu) {
    cpu->x[0] = cmdbuf_of(cpu, "nvnCommandBufferIsRecording")->recording;
    return 0;
}

int hle_nvnCommandBufferGetCommandMemorySize(GuestCpu* cpu) {
    cpu->x[0] = cmdbuf_of(cpu, "nvnCommandBufferGetCommandMemorySize")->capacity;
    return 0;
}

int hle_nvnCommandBufferGetCommandMemoryUsed(GuestCpu* cpu) {
    cpu->x[0] = cmdbuf_of(cpu, "nvnCommandBufferGetCommandMemoryUsed")->used;
    return 0;
}

int hle_nvnCommandBufferGetCommandMemoryFree(GuestCpu* cpu) {
    NvnCmdMemory* m = cmdbuf_of(cpu, "nvnCommandBufferGetCommandMemoryFree");
    cpu->x[0] = m->capacity > m->used + NVN_CMD_MARGIN ? m->capacity - m->used - NVN_CMD_MARGIN : 0;
    return 0;
}

int hle_nvnCommandBufferGetControlMemorySize(GuestCpu* cpu) {
    cpu->x[0] = NVN_CONTROL_MEMORY_SIZE;
    return 0;
}

int hle_nvnCommandBufferGetControlMemoryUsed(GuestCpu* cpu) {
    cpu->x[0] = 0;
    return 0;
}

int hle_nvnCommandBufferGetControlMemoryFree(GuestCpu* cpu) {
    cpu->x[0] = NVN_CONTROL_MEMORY_SIZE;
    return 0;
}

int hle_nvnCommandBufferSetMemoryCallback(GuestCpu* cpu) {
    cmdbuf_of(cpu, "nvnCommandBufferSetMemoryCallback")->callback = cpu->x[1];
    return 0;
}

int hle_nvnCommandBufferGetMemoryCallback(GuestCpu* cpu) {
    cpu->x[0] = cmdbuf_of(cpu, "nvnCommandBufferGetMemoryCallback")->callback;
    return 0;
}

int hle_nvnCommandBufferSetMemoryCallbackData(GuestCpu* cpu) {
    cmdbuf_of(cpu, "nvnCommandBufferSetMemoryCallbackData")->callback_data = cpu->x[1];
    return 0;
}

int hle_nvnCommandBufferGetMemoryCallbackData(GuestCpu* cpu) {
    cpu->x[0] = cmdbuf_of(cpu, "nvnCommandBufferGetMemoryCallbackData")->callback_data;
    return 0;
}

// Control memory is not used, a set callback is always used, labels are not kept.
int hle_nvnCommandBufferNothing(GuestCpu*) { return 0; }

}  // namespace

HLE_IMPL("nvnCommandBufferInitialize", hle_nvnCommandBufferInitialize);
HLE_IMPL("nvnCommandBufferFinalize", hle_nvnCommandBufferFinalize);
HLE_IMPL("nvnCommandBufferAddCommandMemory", hle_nvnCommandBufferAddCommandMemory);
HLE_IMPL("nvnCommandBufferAddControlMemory", hle_nvnCommandBufferNothing);
HLE_IMPL("nvnCommandBufferGetCommandMemorySize", hle_nvnCommandBufferGetCommandMemorySize);
HLE_IMPL("nvnCommandBufferGetCommandMemoryUsed", hle_nvnCommandBufferGetCommandMemoryUsed);
HLE_IMPL("nvnCommandBufferGetCommandMemoryFree", hle_nvnCommandBufferGetCommandMemoryFree);
HLE_IMPL("nvnCommandBufferGetControlMemorySize", hle_nvnCommandBufferGetControlMemorySize);
HLE_IMPL("nvnCommandBufferGetControlMemoryUsed", hle_nvnCommandBufferGetControlMemoryUsed);
HLE_IMPL("nvnCommandBufferGetControlMemoryFree", hle_nvnCommandBufferGetControlMemoryFree);
HLE_IMPL("nvnCommandBufferSetMemoryCallback", hle_nvnCommandBufferSetMemoryCallback);
HLE_IMPL("nvnCommandBufferGetMemoryCallback", hle_nvnCommandBufferGetMemoryCallback);
HLE_IMPL("nvnCommandBufferSetMemoryCallbackData", hle_nvnCommandBufferSetMemoryCallbackData);
HLE_IMPL("nvnCommandBufferGetMemoryCallbackData", hle_nvnCommandBufferGetMemoryCallbackData);
HLE_IMPL("nvnCommandBufferSetCommandMemoryCallbackEnabled", hle_nvnCommandBufferNothing);
HLE_IMPL("nvnCommandBufferBeginRecording", hle_nvnCommandBufferBeginRecording);
HLE_IMPL("nvnCommandBufferEndRecording", hle_nvnCommandBufferEndRecording);
HLE_IMPL("nvnCommandBufferIsRecording", hle_nvnCommandBufferIsRecording);
HLE_IMPL("nvnCommandBufferSetDebugLabel", hle_nvnCommandBufferNothing);

// ---- Writer steps (cmdbuf_write.h) ------------------------------------------------------------------

void cmd_tex_ref(NvnCmdTexRef* out, u64 texture, u64 view, u64 region, const char* call) {
    memset(out, 0, sizeof *out);
    out->tex = reinterpret_cast<NvnTexture*>(nvn_object_record(texture, call));
    if (view) {
        nvn_guest_check(view, NVN_VIEW_DESC_SIZE, call);
        memcpy(out->view, reinterpret_cast<const void*>(view), NVN_VIEW_DESC_SIZE);
        out->has_view = 1;
        nvn_note_view_format(out->tex, out->view);
    }
    if (region) {
        nvn_guest_check(region, sizeof out->region, call);
        memcpy(out->region, reinterpret_cast<const void*>(region), sizeof out->region);
    }
}

void nvn_note_view_format(NvnTexture* tex, const u8* view) {
    if (!tex) return;
    u32 flags, format;
    memcpy(&flags, view, 4);
    memcpy(&format, view + NVN_VIEW_FORMAT_AT, 4);
    if ((flags & NVN_VIEW_FLAG_FORMAT) && format != nvn_texture_format(tex)) nvn_backend().texture_view_format(tex, format);
}
