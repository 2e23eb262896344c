// "fsp-srv": the IPC side of the file-system service. The commands themselves live with the file
// system (fs_service.h); this file runs them on the parsed request and turns what they return into
// a reply and sub-interfaces.
#include <cstring>

#include "guest/fs/fs_service.h"
#include "guest/hle/ipc.h"

namespace {

void filesystem_svc(Service* svc, IpcRequest* rq, IpcResponse* rs);
void file_svc(Service* svc, IpcRequest* rq, IpcResponse* rs);
void directory_svc(Service* svc, IpcRequest* rq, IpcResponse* rs);
void storage_svc(Service* svc, IpcRequest* rq, IpcResponse* rs);

// Close callbacks release the host object and forget it, so that a request arriving on the
// session after its close finds nothing instead of freed memory.
void filesystem_close(Service* s) {
    if (s->user) fs_unmount(static_cast<SaveMount*>(s->user));
    s->user = nullptr;
}
void file_close_svc(Service* s) {
    if (s->user) file_close(static_cast<HostFile*>(s->user));
    s->user = nullptr;
}
void dir_close_svc(Service* s) {
    if (s->user) dir_close(static_cast<HostDir*>(s->user));
    s->user = nullptr;
}

void finish(const FsResponse& f, IpcResponse* rs) {
    rs->result = f.result;
    ipc_out_bytes(rs, 0, f.raw, f.raw_len > IPC_MAX_RAW_OUT ? IPC_MAX_RAW_OUT : f.raw_len);
    Service* s = nullptr;
    switch (f.kind) {
        case FS_OBJ_NONE: return;
        case FS_OBJ_FILESYSTEM:
            s = service_new("IFileSystem", filesystem_svc, f.object);
            s->close = filesystem_close;
            break;
        case FS_OBJ_FILE:
            s = service_new("IFile", file_svc, f.object);
            s->close = file_close_svc;
            break;
        case FS_OBJ_DIRECTORY:
            s = service_new("IDirectory", directory_svc, f.object);
            s->close = dir_close_svc;
            break;
        case FS_OBJ_STORAGE: s = service_new("IStorage(romfs)", storage_svc, f.object); break;
    }
    if (s) ipc_return_object(rs, s);
}

// The object behind a closed sub-interface is gone: answer as the file system does for a
// missing entry rather than touch it.
bool closed(Service* svc, IpcResponse* rs) {
    if (svc->user) return false;
    rs->result = FS_RESULT_NOT_FOUND;
    return true;
}

void fsp_srv(Service*, IpcRequest* rq, IpcResponse* rs) {
    FsResponse o{};
    fsp_srv_cmd(rq, &o);
    finish(o, rs);
}

void filesystem_svc(Service* svc, IpcRequest* rq, IpcResponse* rs) {
    if (closed(svc, rs)) return;
    FsResponse o{};
    filesystem_cmd(static_cast<SaveMount*>(svc->user), rq, &o);
    finish(o, rs);
}

void file_svc(Service* svc, IpcRequest* rq, IpcResponse* rs) {
    if (closed(svc, rs)) return;
    FsResponse o{};
    file_cmd(static_cast<HostFile*>(svc->user), rq, &o);
    finish(o, rs);
}

void directory_svc(Service* svc, IpcRequest* rq, IpcResponse* rs) {
    if (closed(svc, rs)) return;
    FsResponse o{};
    directory_cmd(static_cast<HostDir*>(svc->user), rq, &o);
    finish(o, rs);
}

void storage_svc(Service* svc, IpcRequest* rq, IpcResponse* rs) {
    FsResponse o{};
    storage_cmd(static_cast<const u64*>(svc->user), rq, &o);
    finish(o, rs);
}

}  // namespace

SERVICE_ROW("fsp-srv", fsp_srv);
