// The IPC layer: request parsing, the service registry, sessions and domains, control messages and
// reply writing.
//
// The hot path (a request on a plain session) is straight-line code over the 256-byte message
// buffer with the request and response records on the stack: no allocation, no lock, no log.
#include "guest/hle/ipc.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "plat/log.h"

extern "C" {
// Provided by the linker for the section; weak so that a program without rows still links.
extern const ServiceRow __start_services[] __attribute__((weak, visibility("hidden")));
extern const ServiceRow __stop_services[] __attribute__((weak, visibility("hidden")));
}

namespace {

constexpr u32 MAGIC_SFCI = 0x49434653;
constexpr u32 MAGIC_SFCO = 0x4F434653;
constexpr u32 MSG_WORDS = IPC_MSG_SIZE / 4;

// Domain tables are shared by clones that several guest threads may use at once.
std::mutex domain_lock;

// What kernel_reset frees: the boot's sessions, domain tables and the services they named.
std::mutex boot_lock;
std::vector<KernelSession*> boot_sessions;
std::vector<Service**> boot_domains;
// A set, because many sessions and domain entries can name one service and ipc_reset_sessions must
// delete it once.
std::unordered_set<Service*> boot_services;

// Each session takes one count on svc and notes it in holds_service. Whoever swaps that flag from
// 1 to 0 owes the one matching service_release, so a close and a later reset cannot both give the
// count back.
KernelSession* new_session(Service* svc, Service** domain) {
    auto* s = new KernelSession{};
    s->head.type = KOBJ_SESSION;
    s->service = svc;
    s->domain = domain;
    s->holds_service = 1;
    __atomic_add_fetch(&svc->refs, 1, __ATOMIC_ACQ_REL);
    std::lock_guard<std::mutex> g(boot_lock);
    boot_sessions.push_back(s);
    boot_services.insert(svc);
    return s;
}

u32 rd32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

void wr32(u8* p, u32 v) { memcpy(p, &v, 4); }

// Offset from the buffer start of the next 16-byte guest address at or after off.
u32 align16_at(u64 base, u32 off) { return (u32)(((base + off + 15) & ~15ull) - base); }

// What the parser learned beyond the request record.
struct Parsed {
    // Counted in bytes, while raw_words counts 4-byte words.
    u32 raw_start;   // byte offset of the raw data section
    u32 raw_words;
    const char* why; // the fault of a malformed message
    u32 result;      // its result code
};

// Returns false so that the parser can record the fault and leave in one statement.
bool fail(Parsed* p, u32 result, const char* why) {
    p->why = why;
    p->result = result;
    return false;
}

// Keeps an entry when the list has room; entries past 8 are stepped over.
void keep(IpcBuffer* list, i32* n, u64 addr, u64 size) {
    if (*n >= IPC_MAX_LIST) return;
    list[*n] = {addr, size};
    (*n)++;
}

// An entry of size 0 passes with whatever address it carries, so a handler has to look at the size
// before it touches the address.
bool buffers_ok(const IpcBuffer* list, i32 n) {
    for (i32 i = 0; i < n; i++)
        if (list[i].size && !kernel_guest_range(list[i].addr, list[i].size)) return false;
    return true;
}

// Words 0 and 1, the handle descriptor and the X, A, B and C descriptors. Every word read lies
// inside the 256-byte buffer and every buffer kept lies inside guest memory, or the message fails.
bool parse_message(const u8* msg, IpcRequest* rq, Parsed* p) {
    u32 w0 = rd32(msg), w1 = rd32(msg + 4);
    rq->type = w0 & 0xFFFF;
    // Each count is a 4-bit field, so a message can announce at most 15 descriptors of a kind.
    u32 nx = (w0 >> 16) & 15, na = (w0 >> 20) & 15, nb = (w0 >> 24) & 15;
    u32 raw_words = w1 & 0x3FF;
    u32 cmode = (w1 >> 10) & 15;
    // Modes 0 and 1 carry no receive list, mode 2 carries one entry, and from 3 on the count is
    // the mode minus 2: mode 3 gives 1, mode 6 gives 4.
    u32 ncd = cmode < 2 ? 0 : cmode == 2 ? 1 : cmode - 2;
    // From here pos counts words, not bytes, and stands at the next unread word; each section
    // starts where the one before it ended.
    u32 pos = 2;
    if (w1 >> 31) {
        u32 hd = rd32(msg + 4 * pos++);
        if (hd & 1) {
            if (pos + 2 > MSG_WORDS) return fail(p, IPC_RES_MESSAGE_TOO_LARGE, "process id beyond the buffer");
            rq->pid = (u64)rd32(msg + 4 * pos) | (u64)rd32(msg + 4 * pos + 4) << 32;
            pos += 2;
        }
        // pos moves past every announced handle, even those the lists have no room for; otherwise
        // the descriptors behind them would be read from the wrong words.
        u32 ncopy = (hd >> 1) & 15, nmove = (hd >> 5) & 15;
        if (pos + ncopy + nmove > MSG_WORDS) return fail(p, IPC_RES_MESSAGE_TOO_LARGE, "handles beyond the buffer");
        for (u32 i = 0; i < ncopy; i++, pos++)
            if (rq->copy_count < IPC_MAX_LIST) rq->copy_handles[rq->copy_count++] = rd32(msg + 4 * pos);
        for (u32 i = 0; i < nmove; i++, pos++)
            if (rq->move_count < IPC_MAX_LIST) rq->move_handles[rq->move_count++] = rd32(msg + 4 * pos);
    }
    // This check can fail on counts alone: 15 descriptors of each of the three kinds take 2 * 15 +
    // 3 * 30 = 120 words, and the buffer has 64.
    if (pos + 2 * nx + 3 * (na + nb) > MSG_WORDS)
        return fail(p, IPC_RES_MESSAGE_TOO_LARGE, "buffer descriptors beyond the buffer");
    for (u32 i = 0; i < nx; i++, pos += 2) {
        u32 a = rd32(msg + 4 * pos), b = rd32(msg + 4 * pos + 4);
        // The address has 39 bits in three pieces. With a = 0x00401040 and b = 0x2000, bits 12-15
        // of a give 1 << 32 and bits 6-8 give 1 << 36, so the address is 0x1100002000, and the top
        // half of a gives the size 0x40.
        u64 addr = (u64)b | (u64)((a >> 12) & 15) << 32 | (u64)((a >> 6) & 7) << 36;
        keep(rq->x, &rq->nx, addr, a >> 16);
    }
    // A and B descriptors share one layout and follow each other, so one loop reads both and the
    // index alone decides the list.
    for (u32 k = 0; k < na + nb; k++, pos += 3) {
        u32 a = rd32(msg + 4 * pos), b = rd32(msg + 4 * pos + 4), c = rd32(msg + 4 * pos + 8);
        u64 addr = (u64)b | (u64)((c >> 28) & 15) << 32 | (u64)((c >> 2) & 7) << 36;
        // Sizes here have 36 bits: the low 32 are the first word, the top four are bits 24-27 of
        // the third.
        u64 size = (u64)a | (u64)((c >> 24) & 15) << 32;
        if (k < na) keep(rq->a, &rq->na, addr, size);
        else keep(rq->b, &rq->nb, addr, size);
    }
    // Noted before the raw section is stepped over, because the caller finds the headers and the
    // input from this offset.
    p->raw_start = 4 * pos;
    p->raw_words = raw_words;
    if (pos + raw_words > MSG_WORDS) return fail(p, IPC_RES_MESSAGE_TOO_LARGE, "raw data beyond the buffer");
    pos += raw_words;
    if (pos + 2 * ncd > MSG_WORDS) return fail(p, IPC_RES_MESSAGE_TOO_LARGE, "receive list beyond the buffer");
    for (u32 i = 0; i < ncd; i++, pos += 2) {
        u32 a = rd32(msg + 4 * pos), b = rd32(msg + 4 * pos + 4);
        // Receive list entries are packed differently from the other descriptors: a 48-bit
        // address, then the size in the top 16 bits of the second word.
        keep(rq->c, &rq->nc, (u64)a | (u64)(b & 0xFFFF) << 32, b >> 16);
    }
    if (!buffers_ok(rq->x, rq->nx) || !buffers_ok(rq->a, rq->na) || !buffers_ok(rq->b, rq->nb) ||
        !buffers_ok(rq->c, rq->nc))
        return fail(p, IPC_RES_INVALID_POINTER, "buffer outside guest memory");
    return true;
}

void log_bad_magic(const char* name, bool domain, const u8* msg) {
    char line[512];
    int n = snprintf(line, sizeof line, "[ipc] bad SFCI magic on %s (domain=%d):", name, domain ? 1 : 0);
    // snprintf returns the length it wanted to write, so n can pass the size of line; the loop
    // condition then stops before the remaining size would wrap.
    for (u32 i = 0; i < 24 && n > 0 && (size_t)n < sizeof line; i++)
        n += snprintf(line + n, sizeof line - (size_t)n, " %08x", rd32(msg + 4 * i));
    rt_log("%s\n", line);
}

// Drops a sub-interface the reply could not carry, so that what it holds is released.
void drop_unreturned(Service* s) {
    // A count of 0 means no session or domain entry holds the object. One that is held elsewhere
    // stays open, and its close callback runs when that holder lets go.
    if (__atomic_load_n(&s->refs, __ATOMIC_ACQUIRE) == 0 && s->close) s->close(s);
}

// Compact is the result word and then the raw data, with no alignment. Plain puts a 16-byte header
// at an aligned address before the raw data. Domain adds another 16-byte header in front and the
// object ids after the raw data.
enum class ReplyForm { Compact, Plain, Domain };

// Bytes the reply needs, from the start of the buffer.
u32 reply_size(u64 base, ReplyForm form, u32 handles, u32 raw_len, u32 nids) {
    // These steps mirror the offsets in write_reply, which checks no bounds itself, so the two
    // must change together. On a 16-byte aligned base, a Plain reply with one handle and 4 raw
    // bytes needs 8 + 8 + 16 + 4 = 36 bytes.
    u32 off = 8 + (handles ? 4 * (1 + handles) : 0);
    if (form == ReplyForm::Compact) return off + 4 + raw_len;
    off = align16_at(base, off);
    if (form == ReplyForm::Domain) off += 16;
    off += 16;
    if (form == ReplyForm::Domain) return off + ((raw_len + 3) & ~3u) + 4 * nids;
    return off + raw_len;
}

void write_reply(u8* msg, u64 base, ReplyForm form, u32 word0, const IpcResponse* rs, const u32* ids, u32 nids) {
    // The request lies in this same buffer and rq.raw points into it, so a handler's input is gone
    // from here on. The clearing also supplies the zero padding and the unused header words.
    memset(msg + 8, 0, IPC_MSG_SIZE - 8);
    u32 handles = (u32)(rs->copy_count + rs->move_count);
    // Compact counts one extra word for the result. The other forms count 8 extra: 4 for the
    // header and 4 for alignment padding, so 5 raw bytes give 2 + 8 = 10. Domain adds 4 for its
    // own header and one per id.
    u32 raw_words = form == ReplyForm::Compact ? (rs->raw_len + 3) / 4 + 1
                                               : (rs->raw_len + 3) / 4 + 8 + (form == ReplyForm::Domain ? 4 + nids : 0);
    wr32(msg, word0);
    wr32(msg + 4, raw_words | (handles ? 0x80000000u : 0));
    u32 off = 8;
    if (handles) {
        // The same bit layout parse_message reads: one copy and one move handle give 0x22.
        wr32(msg + off, (u32)rs->copy_count << 1 | (u32)rs->move_count << 5);
        off += 4;
        for (i32 i = 0; i < rs->copy_count; i++, off += 4) wr32(msg + off, rs->copy_handles[i]);
        for (i32 i = 0; i < rs->move_count; i++, off += 4) wr32(msg + off, rs->move_handles[i]);
    }
    if (form == ReplyForm::Compact) {
        wr32(msg + off, rs->result);
        memcpy(msg + off + 4, rs->raw, rs->raw_len);
        return;
    }
    off = align16_at(base, off);
    if (form == ReplyForm::Domain) {
        wr32(msg + off, nids);
        off += 16;
    }
    wr32(msg + off, MAGIC_SFCO);
    wr32(msg + off + 4, 0);
    wr32(msg + off + 8, rs->result);
    wr32(msg + off + 12, 0);
    off += 16;
    memcpy(msg + off, rs->raw, rs->raw_len);
    if (form == ReplyForm::Domain) {
        // Ids start on a word boundary after the raw data, as reply_size assumed: 5 raw bytes put
        // them 8 bytes further on.
        off += (rs->raw_len + 3) & ~3u;
        for (u32 i = 0; i < nids; i++) wr32(msg + off + 4 * i, ids[i]);
    }
}

// A reply that would not fit the buffer: the command fails with a clear result instead, and any
// sub-interface it returned is released.
void refuse_reply(Service* svc, u32 cmd, u32 need, IpcResponse* rs) {
    RT_LOG_CAPPED(32, "[ipc] reply of %s cmd %u needs %u bytes, more than the message buffer: refused\n",
                  svc->name, cmd, need);
    // Runs before the objects get sessions or domain entries, so those nobody else counts are
    // still at 0 and get closed here.
    for (i32 i = 0; i < rs->object_count; i++) drop_unreturned(rs->objects[i]);
    rs->object_count = 0;
    rs->copy_count = rs->move_count = 0;
    rs->raw_len = 0;
    rs->result = IPC_RES_MESSAGE_TOO_LARGE;
}

// Returned objects on a plain session (or any compact request): each one a new session whose
// handle travels as a move handle.
void objects_to_sessions(IpcResponse* rs) {
    for (i32 i = 0; i < rs->object_count; i++) {
        Service* s = rs->objects[i];
        if (rs->move_count >= IPC_MAX_LIST) {
            rt_log("[ipc] no room for returned object %s: refused\n", s->name);
            drop_unreturned(s);
            // An error the handler already reported is kept; only a success is replaced.
            if (rs->result == 0) rs->result = IPC_RES_OUT_OF_HANDLES;
            continue;
        }
        // The handler's own move handles come first and the objects follow in the order they were
        // returned. The new session takes its count on the object.
        rs->move_handles[rs->move_count++] = session_new(s);
    }
    rs->object_count = 0;
}

}  // namespace

// ---- Services and sessions ------------------------------------------------------------------------

Service* service_new(const char* name, ServiceHandler handler, void* user) {
    // The count starts at 0; the first session or domain entry that names the service raises it to
    // 1. The name is copied, so the caller's text need not outlive the call.
    auto* s = new Service{};
    s->name = strdup(name ? name : "?");
    s->handler = handler;
    s->user = user;
    return s;
}

// Returns the object's index in the reply, or -1 when the list is full. After -1 an object that
// nothing counts has been closed already, so the caller must not go on using it.
i32 ipc_return_object(IpcResponse* rs, Service* svc) {
    if (rs->object_count >= IPC_MAX_LIST) {
        rt_log("[ipc] more than %d objects in one reply: %s refused\n", IPC_MAX_LIST, svc->name);
        drop_unreturned(svc);
        if (rs->result == 0) rs->result = IPC_RES_OUT_OF_HANDLES;
        return -1;
    }
    rs->objects[rs->object_count] = svc;
    return rs->object_count++;
}

// The weak section symbols are null when the program has no rows. With several rows of one name,
// the first in link order that has a handler wins.
ServiceHandler service_find_handler(const char* name) {
    if (!__start_services) return nullptr;
    for (const ServiceRow* r = __start_services; r < __stop_services; r++)
        if (r->name && r->handler && strcmp(r->name, name) == 0) return r->handler;
    return nullptr;
}

Service* service_lookup(const char* name) {
    ServiceHandler h = service_find_handler(name);
    if (!h) {
        rt_log("[ipc] no HLE implementation for service '%s', using logging stub\n", name);
        h = stub_handler;
    }
    return service_new(name, h, nullptr);
}

// The handle refers to the session's head, which ipc_handle_request casts back to the whole
// session.
u32 session_new(Service* svc) { return kernel_new_handle(&new_session(svc, nullptr)->head); }

void session_close(KernelSession* ses) {
    // A domain session's count went to entry 1 of its table, which the domain's own close
    // (or kernel_reset) releases.
    if (__atomic_load_n(&ses->domain, __ATOMIC_ACQUIRE)) return;
    if (__atomic_exchange_n(&ses->holds_service, 0, __ATOMIC_ACQ_REL)) service_release(ses->service);
}

// The lists are swapped out under boot_lock and worked on without it, because a close callback may
// run here and would deadlock if it made a session. With release false the records are only
// forgotten: nothing is closed or freed.
void ipc_reset_sessions(bool release) {
    std::vector<KernelSession*> sessions;
    std::vector<Service**> domains;
    std::unordered_set<Service*> services;
    {
        std::lock_guard<std::mutex> g(boot_lock);
        sessions.swap(boot_sessions);
        domains.swap(boot_domains);
        services.swap(boot_services);
    }
    if (!release) return;
    // Every count a session or a domain entry still holds is let go once, so each close callback
    // that has not run yet runs now, and none runs twice.
    for (KernelSession* s : sessions)
        if (__atomic_exchange_n(&s->holds_service, 0, __ATOMIC_ACQ_REL)) service_release(s->service);
    // Cloned sessions share a table, but it was listed once, when it was made, so it is deleted
    // once.
    for (Service** table : domains) {
        for (int id = 1; id < IPC_DOMAIN_SLOTS; id++) {
            Service* e = table[id];
            table[id] = nullptr;
            if (e) service_release(e);
        }
        delete[] table;
    }
    for (KernelSession* s : sessions) delete s;
    // Services go last, because the loops above still reach them through the sessions and the
    // tables.
    for (Service* svc : services) {
        // Still counted means something outside the boot's sessions names it: keep it.
        if (__atomic_load_n(&svc->refs, __ATOMIC_ACQUIRE) != 0) continue;
        free(svc->name);
        delete svc;
    }
}

// Counts the sessions made since the last ipc_reset_sessions. Closing one does not take it off the
// list, so closed sessions are included.
i32 ipc_live_sessions() {
    std::lock_guard<std::mutex> g(boot_lock);
    return (i32)boot_sessions.size();
}

// The last release runs the close callback but keeps the record, since sessions on the boot list
// may still point to it; ipc_reset_sessions frees it.
void service_release(Service* svc) {
    if (__atomic_sub_fetch(&svc->refs, 1, __ATOMIC_ACQ_REL) == 0 && svc->close) svc->close(svc);
}

u32 ipc_connect_named_port(const char* name) {
    if (strcmp(name, "sm:") != 0) {
        rt_log("[ipc] ConnectToNamedPort('%s') unsupported\n", name);
        return 0;
    }
    ServiceHandler h = service_find_handler("sm:");
    return session_new(service_new("sm:", h ? h : stub_handler, nullptr));
}

void stub_handler(Service* svc, IpcRequest* rq, IpcResponse* rs) {
    rt_log("[ipc] STUB %s cmd %u (in %u bytes, x%d a%d b%d c%d) -> ok\n", svc->name, rq->cmd, rq->raw_size, rq->nx,
           rq->na, rq->nb, rq->nc);
    // The response was zeroed before the handler ran, so the guest sees result 0 and 64 zero
    // bytes.
    ipc_out_len(rs, 64);
}

// ---- Requests --------------------------------------------------------------------------------------

u32 ipc_handle_request(GuestCpu* cpu, u32 handle) {
    // The cast relies on head being the first member of KernelSession. A failure code returned
    // from this function means that no handler ran and no reply was written; a command's own
    // result travels inside the reply, and the function then returns 0.
    auto* ses = reinterpret_cast<KernelSession*>(handle_get_typed(handle, KOBJ_SESSION));
    if (!ses) {
        rt_log("[ipc] SendSyncRequest on bad handle %x\n", handle);
        return KRES_INVALID_HANDLE;
    }
    u64 base = cpu->tls;
    if (!kernel_guest_range(base, IPC_MSG_SIZE)) {
        RT_LOG_CAPPED(32, "[ipc] message buffer %llx outside guest memory\n", (unsigned long long)base);
        return IPC_RES_INVALID_POINTER;
    }
    u8* msg = reinterpret_cast<u8*>(base);
    IpcRequest rq;
    IpcResponse rs;
    memset(&rq, 0, sizeof rq);
    memset(&rs, 0, sizeof rs);
    Parsed pm{};
    if (!parse_message(msg, &rq, &pm)) {
        RT_LOG_CAPPED(32, "[ipc] malformed message on %s: %s\n", ses->service->name, pm.why);
        return pm.result;
    }
    Service* target = ses->service;
    // Loaded once and used for the whole request, so a conversion on another thread cannot change
    // the reply form halfway through.
    Service** domain = __atomic_load_n(&ses->domain, __ATOMIC_ACQUIRE);

    // Close.
    if (rq.type == IPC_TYPE_CLOSE || rq.type == IPC_TYPE_TIPC_CLOSE) {
        rt_log("[ipc] close session %s (handle %x)\n", target->name, handle);
        session_close(ses);
        return 0;
    }

    // Compact request: the raw section is the input as it stands.
    if (rq.type >= IPC_TYPE_TIPC_FIRST) {
        rq.cmd = rq.type - IPC_TYPE_TIPC_FIRST;
        rq.raw = msg + pm.raw_start;
        rq.raw_size = 4 * pm.raw_words;
        target->handler(target, &rq, &rs);
        u32 objs = (u32)rs.object_count;
        // Matches objects_to_sessions, which refuses objects past the list's end: with a limit of
        // 8, 6 move handles and 4 objects count as 8.
        u32 moves = (u32)rs.move_count + objs > IPC_MAX_LIST ? IPC_MAX_LIST : (u32)rs.move_count + objs;
        u32 need = reply_size(base, ReplyForm::Compact, (u32)rs.copy_count + moves, rs.raw_len, 0);
        if (need > IPC_MSG_SIZE) refuse_reply(target, rq.cmd, need, &rs);
        objects_to_sessions(&rs);
        write_reply(msg, base, ReplyForm::Compact, rq.type, &rs, nullptr, 0);
        return 0;
    }

    u32 payload = align16_at(base, pm.raw_start);

    // Control.
    if (rq.type == IPC_TYPE_CONTROL || rq.type == IPC_TYPE_CONTROL_WITH_CONTEXT) {
        if (payload + 16 > IPC_MSG_SIZE) {
            RT_LOG_CAPPED(32, "[ipc] malformed message on %s: control header beyond the buffer\n", target->name);
            return IPC_RES_MESSAGE_TOO_LARGE;
        }
        u32 cmd = rd32(msg + payload + 8);
        rt_log("[ipc] control %u on %s (handle %x)\n", cmd, target->name, handle);
        switch (cmd) {
            case IPC_CONTROL_CONVERT_TO_DOMAIN: {
                // The table is zeroed and entry 1 filled before the compare-exchange publishes it,
                // so a thread that sees the pointer sees a complete table.
                auto** table = new Service*[IPC_DOMAIN_SLOTS]();
                table[1] = target;
                Service** none = nullptr;
                // A second conversion keeps the table the first one made.
                if (!__atomic_compare_exchange_n(&ses->domain, &none, table, false, __ATOMIC_ACQ_REL,
                                                 __ATOMIC_ACQUIRE)) {
                    delete[] table;
                } else {
                    // Entry 1 takes over the session's own count on the service.
                    __atomic_store_n(&ses->holds_service, 0, __ATOMIC_RELEASE);
                    std::lock_guard<std::mutex> g(boot_lock);
                    boot_domains.push_back(table);
                }
                // The answer is id 1, the entry of the session's own service, also when the
                // session was a domain already.
                ipc_out_u32(&rs, 0, 1);
                break;
            }
            case IPC_CONTROL_CLONE_OBJECT:
            case IPC_CONTROL_CLONE_OBJECT_EX: {
                // A clone of a domain session shares its table, so object ids are valid on both.
                KernelSession* c = new_session(target, domain);
                rs.move_handles[rs.move_count++] = kernel_new_handle(&c->head);
                break;
            }
            case IPC_CONTROL_QUERY_POINTER_BUFFER_SIZE: ipc_out_u32(&rs, 0, IPC_POINTER_BUFFER_SIZE); break;
            default: rt_log("[ipc] control cmd %u\n", cmd); break;
        }
        write_reply(msg, base, ReplyForm::Plain, 0, &rs, nullptr, 0);
        return 0;
    }

    // Request.
    if (rq.type == IPC_TYPE_REQUEST || rq.type == IPC_TYPE_REQUEST_WITH_CONTEXT) {
        u32 hdr = payload;
        if (domain) {
            if (hdr + 16 > IPC_MSG_SIZE) {
                RT_LOG_CAPPED(32, "[ipc] malformed message on %s: domain header beyond the buffer\n", target->name);
                return IPC_RES_MESSAGE_TOO_LARGE;
            }
            // The 16-byte domain header holds the command in byte 0, the input object count in
            // byte 1, the payload size in bytes 2-3 and the target's id in the word at 4.
            u8 dcmd = msg[hdr];
            u32 nin = msg[hdr + 1];
            u32 psize = (u32)msg[hdr + 2] | (u32)msg[hdr + 3] << 8;
            rq.domain_id = rd32(msg + hdr + 4);
            if (dcmd == IPC_DOMAIN_CLOSE_OBJECT) {
                Service* gone = nullptr;
                if (rq.domain_id < IPC_DOMAIN_SLOTS) {
                    std::lock_guard<std::mutex> g(domain_lock);
                    gone = domain[rq.domain_id];
                    domain[rq.domain_id] = nullptr;
                }
                // Done after domain_lock is let go, so the close callback does not run under it.
                // An empty entry or an id beyond the table is answered like a successful close.
                if (gone) service_release(gone);
                write_reply(msg, base, ReplyForm::Domain, 0, &rs, nullptr, 0);
                return 0;
            }
            // The ids follow the domain header and its payload: with the header at 16 and a
            // payload of 24 bytes they start at 56.
            u32 ids = hdr + 16 + psize;
            if (nin > IPC_MAX_LIST) nin = IPC_MAX_LIST;
            if (ids + 4 * nin > IPC_MSG_SIZE) {
                RT_LOG_CAPPED(32, "[ipc] malformed message on %s: input objects beyond the buffer\n", target->name);
                return IPC_RES_MESSAGE_TOO_LARGE;
            }
            for (u32 i = 0; i < nin; i++) rq.in_objects[i] = rd32(msg + ids + 4 * i);
            rq.in_object_count = (i32)nin;
            hdr += 16;
        }
        if (hdr + 16 > IPC_MSG_SIZE) {
            RT_LOG_CAPPED(32, "[ipc] malformed message on %s: request header beyond the buffer\n", target->name);
            return IPC_RES_MESSAGE_TOO_LARGE;
        }
        // A wrong magic is only logged; the request is still carried out.
        if (rd32(msg + hdr) != MAGIC_SFCI) log_bad_magic(target->name, domain != nullptr, msg);
        rq.cmd = rd32(msg + hdr + 8);
        rq.raw = msg + hdr + 16;
        // Takes off the same 8 words of header and padding that write_reply adds: 12 raw words
        // leave 16 bytes. Counts of 8 or less give 0 instead of wrapping.
        u32 raw_size = pm.raw_words >= 9 ? 4 * pm.raw_words - 32 : 0;
        u32 room = IPC_MSG_SIZE - (hdr + 16);
        // Cut to the buffer's end, because the ipc_in_ helpers trust raw_size as their only bound.
        rq.raw_size = raw_size < room ? raw_size : room;
        if (domain) {
            Service* obj = nullptr;
            if (rq.domain_id < IPC_DOMAIN_SLOTS) {
                std::lock_guard<std::mutex> g(domain_lock);
                obj = domain[rq.domain_id];
            }
            if (!obj) {
                rt_log("[ipc] domain object %u missing\n", rq.domain_id);
                return KRES_INVALID_HANDLE;
            }
            target = obj;
        }
        target->handler(target, &rq, &rs);

        u32 ids[IPC_MAX_LIST];
        u32 nids = 0;
        ReplyForm form = domain ? ReplyForm::Domain : ReplyForm::Plain;
        u32 objs = (u32)rs.object_count;
        // In a domain, returned objects travel as ids behind the raw data and use no move handles.
        u32 moves = domain ? (u32)rs.move_count : (u32)rs.move_count + objs;
        if (moves > IPC_MAX_LIST) moves = IPC_MAX_LIST;
        u32 need = reply_size(base, form, (u32)rs.copy_count + moves, rs.raw_len, domain ? objs : 0);
        if (need > IPC_MSG_SIZE) refuse_reply(target, rq.cmd, need, &rs);
        if (domain) {
            // Held from the search to the store, so two threads on clones of one session cannot
            // pick the same free entry.
            std::lock_guard<std::mutex> g(domain_lock);
            for (i32 i = 0; i < rs.object_count; i++) {
                Service* s = rs.objects[i];
                // The lowest free entry is taken and closed ids are used again: with 1 and 3 in
                // use, the next object gets 2. Entry 0 is never given out.
                u32 id = 1;
                while (id < IPC_DOMAIN_SLOTS && domain[id]) id++;
                if (id >= IPC_DOMAIN_SLOTS) {
                    rt_log("[ipc] domain of %s is full: %s refused\n", ses->service->name, s->name);
                    drop_unreturned(s);
                    if (rs.result == 0) rs.result = IPC_RES_OUT_OF_HANDLES;
                    continue;
                }
                domain[id] = s;
                __atomic_add_fetch(&s->refs, 1, __ATOMIC_ACQ_REL);
                {
                    // boot_lock is taken inside domain_lock here; taking them the other way round
                    // elsewhere could deadlock.
                    std::lock_guard<std::mutex> b(boot_lock);
                    boot_services.insert(s);
                }
                ids[nids++] = id;
            }
            rs.object_count = 0;
        } else {
            objects_to_sessions(&rs);
        }
        write_reply(msg, base, form, 0, &rs, ids, nids);
        return 0;
    }

    // An unknown type is logged and gets an empty reply with result 0.
    rt_log("[ipc] message type %u\n", rq.type);
    write_reply(msg, base, ReplyForm::Plain, 0, &rs, nullptr, 0);
    return 0;
}

// ---- Helpers for handlers -------------------------------------------------------------------------

namespace {
// Looks only at the first entry of each list and prefers one with a size: if p's first is empty
// and q's holds 64 bytes, q's is chosen. When both are empty p's is returned, and null means that
// neither list has an entry.
const IpcBuffer* first_of(const IpcBuffer* p, i32 np, const IpcBuffer* q, i32 nq) {
    if (np > 0 && p[0].size) return &p[0];
    if (nq > 0 && q[0].size) return &q[0];
    if (np > 0) return &p[0];
    if (nq > 0) return &q[0];
    return nullptr;
}
}  // namespace

const IpcBuffer* ipc_out_buffer(const IpcRequest* rq) { return first_of(rq->b, rq->nb, rq->c, rq->nc); }
const IpcBuffer* ipc_in_buffer(const IpcRequest* rq) { return first_of(rq->a, rq->na, rq->x, rq->nx); }

void ipc_out_bytes(IpcResponse* rs, u32 off, const void* p, u32 n) {
    // Tested first, so that the subtraction below cannot wrap; data past the limit is cut off
    // without an error.
    if (off >= IPC_MAX_RAW_OUT) return;
    if (n > IPC_MAX_RAW_OUT - off) n = IPC_MAX_RAW_OUT - off;
    memcpy(rs->raw + off, p, n);
    ipc_out_len(rs, off + n);
}

void ipc_out_len(IpcResponse* rs, u32 n) {
    if (n > IPC_MAX_RAW_OUT) n = IPC_MAX_RAW_OUT;
    // The length only grows, so fields may be written in any order: 4 bytes at offset 8 and then 4
    // at offset 0 leave it at 12.
    if (rs->raw_len < n) rs->raw_len = n;
}

u8 ipc_in_u8(const IpcRequest* rq, u32 off) { return off < rq->raw_size ? rq->raw[off] : 0; }

u32 ipc_in_u32(const IpcRequest* rq, u32 off) {
    // Testing the size first keeps raw_size - 4 from wrapping, and comparing this way avoids an
    // overflow of off + 4. With 8 input bytes, offset 4 is read and offset 5 gives 0.
    if (rq->raw_size < 4 || off > rq->raw_size - 4) return 0;
    return rd32(rq->raw + off);
}

u64 ipc_in_u64(const IpcRequest* rq, u32 off) {
    if (rq->raw_size < 8 || off > rq->raw_size - 8) return 0;
    u64 v;
    memcpy(&v, rq->raw + off, 8);
    return v;
}

// Handles reach the guest in the order of these calls; one past the limit is dropped without an
// error.
void ipc_copy_handle(IpcResponse* rs, u32 handle) {
    if (rs->copy_count < IPC_MAX_LIST) rs->copy_handles[rs->copy_count++] = handle;
}

void ipc_new_event(IpcResponse* rs) {
    u32 w = 0, r = 0;
    kernel_create_game_event(&w, &r);
    ipc_copy_handle(rs, r);
}
