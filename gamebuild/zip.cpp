// The zip layer over minizip.
//
// A reader indexes the central directory once at open, so random access by entry number costs one
// seek instead of a walk from the first entry. A writer does its file I/O through its own callbacks:
// once an add has failed, every further write is refused there, so a broken package can never be
// finalized into something that looks complete.
#include "gamebuild/zip.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "plat/log.h"
#include "plat/plat.h"

struct ZipReader {
    unzFile uf = nullptr;
    std::string path;
    std::vector<unz64_file_pos> pos;  // one per entry, in directory order
    unz_file_info64 info{};           // scratch description of the last queried entry
    std::vector<char> name;
};

struct ZipWriter {
    zipFile zf = nullptr;
    FILE* file = nullptr;
    bool failed = false;
    int open_errno = 0;
};

namespace {

const char* unz_text(int err) {
    switch (err) {
    case UNZ_OK: return "no error";
    case UNZ_END_OF_LIST_OF_FILE: return "no such entry";
    case UNZ_ERRNO: return errno ? strerror(errno) : "input/output error";
    case UNZ_PARAMERROR: return "invalid parameter";
    case UNZ_BADZIPFILE: return "not a valid zip archive";
    case UNZ_INTERNALERROR: return "internal error";
    case UNZ_CRCERROR: return "damaged data (checksum mismatch)";
    case Z_DATA_ERROR: return "damaged compressed data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_BUF_ERROR: return "truncated compressed data";
    default: return "unknown zip error";
    }
}

// Fills the scratch description of entry index; false for a bad index or a damaged directory.
int load_entry(ZipReader* r, int index) {
    if (!r || index < 0 || (size_t)index >= r->pos.size()) return UNZ_PARAMERROR;
    int err = unzGoToFilePos64(r->uf, &r->pos[index]);
    if (err != UNZ_OK) return err;
    err = unzGetCurrentFileInfo64(r->uf, &r->info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (err != UNZ_OK) return err;
    r->name.assign(r->info.size_filename + 1, 0);
    return unzGetCurrentFileInfo64(r->uf, &r->info, r->name.data(), (uLong)r->name.size(), nullptr,
                                   0, nullptr, 0);
}

u32 unix_mode(const unz_file_info64& fi) {
    unsigned made_by = (unsigned)(fi.version >> 8) & 0xff;
    return made_by == 3 || made_by == 19 ? (u32)(fi.external_fa >> 16) : 0;
}

bool entry_is_dir(const ZipReader* r) {
    size_t n = strlen(r->name.data());
    return (n > 0 && r->name[n - 1] == '/') || (r->info.external_fa & 0x10) ||
           (unix_mode(r->info) & 0xF000) == 0x4000;
}

// Creates every folder of path below the first `from` bytes (the target folder, which the caller
// owns). A component that already exists as a link is refused: writing through it could land
// outside the target.
bool make_folders(const std::string& path, size_t from, bool whole, std::string* why) {
    for (size_t i = from; i <= path.size(); i++) {
        bool end = i == path.size();
        if (!end && path[i] != '/') continue;
        if (end && !whole) break;
        std::string part = path.substr(0, i);
        if (part.size() <= from) continue;
        struct stat st;
        if (lstat(part.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                *why = "a link (none is expected)";
                return false;
            }
            if (!S_ISDIR(st.st_mode)) {
                *why = std::string(part) + " is not a folder";
                return false;
            }
            continue;
        }
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = strerror(errno);
            return false;
        }
    }
    return true;
}

bool make_target(const char* target, std::string* why) {
    std::string t = target;
    for (size_t i = 1; i <= t.size(); i++) {
        if (i < t.size() && t[i] != '/') continue;
        std::string part = t.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = strerror(errno);
            return false;
        }
    }
    return true;
}

// The entry's data as read has the size and checksum its directory record declares.
bool data_whole(const unz_file_info64& info, u64 total, uLong crc, std::string* why) {
    if (total != info.uncompressed_size) {
        *why = "damaged data (" + std::to_string(total) + " bytes where the archive declares " +
               std::to_string(info.uncompressed_size) + ")";
        return false;
    }
    if (crc != info.crc) {
        *why = unz_text(UNZ_CRCERROR);
        return false;
    }
    return true;
}

// Removes the zip64 records (id 1) from an extra field. False for a field whose records run past
// its end: minizip's own remover copies out of bounds on such a field.
bool drop_zip64_records(std::vector<char>* extra) {
    const std::vector<char>& in = *extra;
    std::vector<char> out;
    size_t p = 0;
    while (p < in.size()) {
        if (in.size() - p < 4) return false;
        unsigned id = (u8)in[p] | (unsigned)(u8)in[p + 1] << 8;
        size_t len = (u8)in[p + 2] | (size_t)(u8)in[p + 3] << 8;
        if (in.size() - p - 4 < len) return false;
        if (id != 0x0001) out.insert(out.end(), in.begin() + (long)p, in.begin() + (long)(p + 4 + len));
        p += 4 + len;
    }
    *extra = std::move(out);
    return true;
}

// The end record is whole: its last occurrence in the file, with its comment, ends inside the
// file. minizip opens an archive cut inside that record as one without entries.
bool end_record_whole(int fd, u64 size) {
    constexpr u64 RECORD = 22, MAX_COMMENT = 0xFFFF;
    u64 from = size > RECORD + MAX_COMMENT ? size - RECORD - MAX_COMMENT : 0;
    std::vector<u8> tail(size - from);
    if (!plat_read_at(fd, tail.data(), tail.size(), from)) return false;
    for (size_t p = tail.size() >= 4 ? tail.size() - 4 + 1 : 0; p-- > 0;) {
        if (memcmp(tail.data() + p, "PK\x05\x06", 4) != 0) continue;
        if (tail.size() - p < RECORD) return false;
        u64 comment = tail[p + 20] | (u64)tail[p + 21] << 8;
        return tail.size() - p - RECORD >= comment;
    }
    return false;
}

// Writes the current entry's data to host, never following a link already at that name. The zip
// library hands out no more than the entry declares (a stream that decodes to more fails its
// checksum there). A failed entry leaves nothing under its name.
bool extract_current(ZipReader* r, const std::string& host, u32 mode, std::string* why) {
    int err = unzOpenCurrentFile(r->uf);
    if (err != UNZ_OK) {
        *why = unz_text(err);
        return false;
    }
    mode_t perms = (mode & 0777) ? (mode_t)(mode & 0777) : 0644;
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perms);
    if (fd < 0) {
        *why = errno == ELOOP ? "a link (none is expected)" : strerror(errno);
        unzCloseCurrentFile(r->uf);
        return false;
    }
    static thread_local char buf[65536];
    bool ok = true;
    // minizip checks the checksum only when the data reached its declared size, so a stream that
    // ends early would pass: count and check both here.
    u64 total = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
        int n = unzReadCurrentFile(r->uf, buf, sizeof buf);
        if (n < 0) {
            *why = unz_text(n);
            ok = false;
            break;
        }
        if (n == 0) {
            ok = data_whole(r->info, total, crc, why);
            break;
        }
        total += (u64)n;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), (uInt)n);
        for (int done = 0; done < n;) {
            ssize_t w = write(fd, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *why = strerror(w < 0 ? errno : ENOSPC);
                ok = false;
                break;
            }
            done += (int)w;
        }
        if (!ok) break;
    }
    err = unzCloseCurrentFile(r->uf);
    if (ok && err != UNZ_OK) {
        *why = unz_text(err);
        ok = false;
    }
    if (ok && fchmod(fd, perms) != 0) {
        *why = strerror(errno);
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        *why = strerror(errno);
        ok = false;
    }
    if (!ok) unlink(host.c_str());
    return ok;
}

// The rest of an entry's name under the prefix of plen bytes (the whole name without one), leading
// "/" removed; null when the entry is not under it. An empty rest is the prefix's own folder entry.
const char* under_prefix(const char* name, const char* prefix, size_t plen) {
    if (plen && (strncmp(name, prefix, plen) != 0 || (name[plen] != '/' && name[plen] != 0))) return nullptr;
    const char* rel = name + plen;
    while (*rel == '/') rel++;
    return rel;
}

// The bytes the files under the prefix declare, added up (saturating); *matched when any entry,
// the prefix's own folder entry included, lies under it. An entry whose description cannot be read
// counts nothing here: the extraction reports it when it gets there.
u64 declared_total(ZipReader* r, const char* prefix, size_t plen, bool* matched) {
    u64 total = 0;
    *matched = false;
    for (int i = 0; i < zip_count(r); i++) {
        if (load_entry(r, i) != UNZ_OK) continue;
        const char* rel = under_prefix(r->name.data(), prefix, plen);
        if (!rel) continue;
        *matched = true;
        if (!*rel || entry_is_dir(r) || (unix_mode(r->info) & 0xF000) == 0xA000) continue;
        u64 n = r->info.uncompressed_size;
        total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
    }
    return total;
}

// The target's file system has room for need bytes (an unknown room counts as enough: the writes
// find out).
bool room_for(const char* target, u64 need, std::string* why) {
    struct statvfs vfs;
    if (statvfs(target, &vfs) != 0) return true;
    u64 room = (u64)vfs.f_bavail * (u64)vfs.f_frsize;
    if (need <= room) return true;
    *why = "the files declare " + std::to_string(need) + " bytes and only " + std::to_string(room) +
           " are free";
    return false;
}

// ---- Writer I/O: plain stdio, refused once the writer has failed ----------------------------

voidpf w_open(voidpf opaque, const void* filename, int mode) {
    auto* w = static_cast<ZipWriter*>(opaque);
    const char* m = (mode & ZLIB_FILEFUNC_MODE_CREATE) ? "wb" : "r+b";
    FILE* f = fopen(static_cast<const char*>(filename), m);
    if (!f) w->open_errno = errno;
    w->file = f;
    return f;
}

uLong w_read(voidpf opaque, voidpf stream, void* buf, uLong size) {
    auto* w = static_cast<ZipWriter*>(opaque);
    if (w->failed) return 0;
    return (uLong)fread(buf, 1, size, static_cast<FILE*>(stream));
}

uLong w_write(voidpf opaque, voidpf stream, const void* buf, uLong size) {
    auto* w = static_cast<ZipWriter*>(opaque);
    if (w->failed) return 0;
    return (uLong)fwrite(buf, 1, size, static_cast<FILE*>(stream));
}

ZPOS64_T w_tell(voidpf, voidpf stream) {
    off_t p = ftello(static_cast<FILE*>(stream));
    return p < 0 ? (ZPOS64_T)-1 : (ZPOS64_T)p;
}

long w_seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    auto* w = static_cast<ZipWriter*>(opaque);
    if (w->failed) return -1;
    int how = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR
              : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                 : SEEK_SET;
    return fseeko(static_cast<FILE*>(stream), (off_t)offset, how) == 0 ? 0 : -1;
}

int w_close(voidpf opaque, voidpf stream) {
    auto* w = static_cast<ZipWriter*>(opaque);
    w->file = nullptr;
    return fclose(static_cast<FILE*>(stream)) == 0 ? 0 : -1;
}

int w_error(voidpf opaque, voidpf stream) {
    auto* w = static_cast<ZipWriter*>(opaque);
    return w->failed || ferror(static_cast<FILE*>(stream)) ? 1 : 0;
}

void dos_time(time_t t, zip_fileinfo* zi) {
    struct tm tm{};
    localtime_r(&t, &tm);
    if (tm.tm_year < 80) tm = {0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};  // zip time starts in 1980
    zi->tmz_date.tm_sec = (uInt)tm.tm_sec;
    zi->tmz_date.tm_min = (uInt)tm.tm_min;
    zi->tmz_date.tm_hour = (uInt)tm.tm_hour;
    zi->tmz_date.tm_mday = (uInt)tm.tm_mday;
    zi->tmz_date.tm_mon = (uInt)tm.tm_mon;
    zi->tmz_date.tm_year = (uInt)tm.tm_year + 1900;
}

constexpr uLong MADE_BY_UNIX = (3u << 8) | 20u;

}  // namespace

// ---- Reader -------------------------------------------------------------------------------------

ZipReader* zip_open(const char* path, char* msg, size_t size) {
    if (!path) return nullptr;
    ZipReader* r = new (std::nothrow) ZipReader;
    if (!r) {
        rt_msg(msg, size, "%s: %s", path, "out of memory");
        return nullptr;
    }
    try {
        r->path = path;
        // Only a regular file whose end record is whole (a FIFO would block the open forever).
        u64 fsize = 0;
        int fd = plat_open_regular(path, &fsize);
        bool whole = fd >= 0 && end_record_whole(fd, fsize);
        if (fd >= 0) close(fd);
        errno = 0;
        r->uf = whole ? unzOpen64(path) : nullptr;
        if (!r->uf) {
            struct stat st;
            const char* why = stat(path, &st) != 0 ? strerror(errno)
                              : S_ISDIR(st.st_mode) ? "is a folder"
                                                    : "not a valid zip archive";
            rt_msg(msg, size, "%s: %s", path, why);
            delete r;
            return nullptr;
        }
        unz_global_info64 gi{};
        int err = unzGetGlobalInfo64(r->uf, &gi);
        if (err == UNZ_OK && gi.number_entry > 0) {
            err = unzGoToFirstFile(r->uf);
            for (ZPOS64_T i = 0; err == UNZ_OK && i < gi.number_entry; i++) {
                unz64_file_pos p{};
                err = unzGetFilePos64(r->uf, &p);
                if (err != UNZ_OK) break;
                r->pos.push_back(p);
                if (i + 1 < gi.number_entry) err = unzGoToNextFile(r->uf);
            }
        }
        if (err != UNZ_OK) {
            rt_msg(msg, size, "%s: %s", path, unz_text(err));
            zip_close(r);
            return nullptr;
        }
    } catch (...) {
        rt_msg(msg, size, "%s: %s", path, "out of memory");
        zip_close(r);
        return nullptr;
    }
    return r;
}

const char* zip_path(const ZipReader* r) { return r ? r->path.c_str() : ""; }

void zip_close(ZipReader* r) {
    if (!r) return;
    if (r->uf) unzClose(r->uf);
    delete r;
}

int zip_count(const ZipReader* r) { return r ? (int)r->pos.size() : 0; }

bool zip_entry_at(ZipReader* r, int index, ZipEntryInfo* info) {
    if (!info) return false;
    try {
        if (load_entry(r, index) != UNZ_OK) return false;
    } catch (...) {
        return false;
    }
    u32 mode = unix_mode(r->info);
    info->name = r->name.data();
    info->size = r->info.uncompressed_size;
    info->mode = mode;
    info->is_dir = entry_is_dir(r);
    info->is_link = (mode & 0xF000) == 0xA000;
    struct tm tm{};
    tm.tm_sec = (int)r->info.tmu_date.tm_sec;
    tm.tm_min = (int)r->info.tmu_date.tm_min;
    tm.tm_hour = (int)r->info.tmu_date.tm_hour;
    tm.tm_mday = (int)r->info.tmu_date.tm_mday;
    tm.tm_mon = (int)r->info.tmu_date.tm_mon;
    tm.tm_year = (int)r->info.tmu_date.tm_year - 1900;
    tm.tm_isdst = -1;
    info->mtime = (i64)mktime(&tm);
    return true;
}

int zip_find(ZipReader* r, const char* name) {
    if (!r || !name) return -1;
    ZipEntryInfo e;
    for (int i = 0; i < zip_count(r); i++)
        if (zip_entry_at(r, i, &e) && strcasecmp(e.name, name) == 0) return i;
    return -1;
}

void* zip_read(ZipReader* r, int index, size_t* size) {
    ZipEntryInfo e;
    if (!zip_entry_at(r, index, &e) || e.size >= (u64)SIZE_MAX) return nullptr;
    char* buf = static_cast<char*>(malloc((size_t)e.size + 1));
    if (!buf) return nullptr;
    if (unzOpenCurrentFile(r->uf) != UNZ_OK) {
        free(buf);
        return nullptr;
    }
    size_t got = 0;
    bool ok = true;
    while (got < e.size) {
        size_t want = (size_t)e.size - got;
        if (want > (1u << 30)) want = 1u << 30;
        int n = unzReadCurrentFile(r->uf, buf + got, (unsigned)want);
        if (n <= 0) {
            ok = false;
            break;
        }
        got += (size_t)n;
    }
    // Closing checks the checksum once all the data was read.
    if (unzCloseCurrentFile(r->uf) != UNZ_OK) ok = false;
    if (!ok || got != e.size) {
        free(buf);
        return nullptr;
    }
    buf[got] = 0;
    if (size) *size = got;
    return buf;
}

bool zip_extract(ZipReader* r, const char* prefix, const char* target, char* msg, size_t size,
                 ZipCancel cancel) {
    if (!r || !target) return false;
    int count = zip_count(r);
    if (count == 0) return true;
    size_t plen = prefix ? strlen(prefix) : 0;
    // "include/" names the same folder as "include".
    while (plen && prefix[plen - 1] == '/') plen--;
    std::string why;
    bool matched;
    u64 need;
    try {
        need = declared_total(r, prefix, plen, &matched);
    } catch (...) {
        rt_msg(msg, size, "%s: %s", "entry", "out of memory");
        return false;
    }
    if (plen && !matched) {
        rt_msg(msg, size, "%.*s: not in the archive", (int)plen, prefix);
        return false;
    }
    if (!make_target(target, &why) || !room_for(target, need, &why)) {
        rt_msg(msg, size, "%s: %s", target, why.c_str());
        return false;
    }
    for (int i = 0; i < count; i++) {
        if (cancel && cancel()) {
            rt_msg(msg, size, "cancelled");
            return false;
        }
        int err;
        try {
            err = load_entry(r, i);
        } catch (...) {
            err = Z_MEM_ERROR;
        }
        if (err != UNZ_OK) {
            rt_msg(msg, size, "%s: %s", "entry", unz_text(err));
            return false;
        }
        const char* name = r->name.data();
        const char* rel = under_prefix(name, prefix, plen);
        if (!rel || !*rel) continue;
        // An absolute name or a step up could place a file outside the target folder.
        if (strstr(rel, "..") || name[0] == '/') {
            rt_msg(msg, size, "%s: unsafe name", name);
            return false;
        }
        std::string host = std::string(target) + "/" + rel;
        if (host.size() >= 2048) {
            rt_msg(msg, size, "%s: name too long", name);
            return false;
        }
        u32 mode = unix_mode(r->info);
        if ((mode & 0xF000) == 0xA000) {
            rt_msg(msg, size, "%s: a link (none is expected)", name);
            return false;
        }
        size_t from = strlen(target);
        try {
            if (entry_is_dir(r)) {
                while (host.size() > from + 1 && host.back() == '/') host.pop_back();
                if (!make_folders(host, from, true, &why)) {
                    rt_msg(msg, size, "%s: %s", name, why.c_str());
                    return false;
                }
                continue;
            }
            if (!make_folders(host, from, false, &why) || !extract_current(r, host, mode, &why)) {
                rt_msg(msg, size, "%s: %s", name, why.c_str());
                return false;
            }
        } catch (...) {
            rt_msg(msg, size, "%s: %s", name, "out of memory");
            return false;
        }
    }
    return true;
}

// ---- Writer -------------------------------------------------------------------------------------

ZipWriter* zip_create(const char* path, char* msg, size_t size) {
    if (!path) return nullptr;
    ZipWriter* w = new (std::nothrow) ZipWriter;
    if (!w) {
        rt_msg(msg, size, "%s: %s", path, "out of memory");
        return nullptr;
    }
    zlib_filefunc64_def ff{};
    ff.zopen64_file = w_open;
    ff.zread_file = w_read;
    ff.zwrite_file = w_write;
    ff.ztell64_file = w_tell;
    ff.zseek64_file = w_seek;
    ff.zclose_file = w_close;
    ff.zerror_file = w_error;
    ff.opaque = w;
    w->zf = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &ff);
    if (!w->zf) {
        rt_msg(msg, size, "%s: %s", path, w->open_errno ? strerror(w->open_errno) : "cannot create");
        if (w->file) fclose(w->file);
        delete w;
        return nullptr;
    }
    return w;
}

bool zip_add_file(ZipWriter* w, const char* name, const char* source, bool compress) {
    if (!w) return false;
    if (w->failed) return false;
    if (!name || !source) {
        w->failed = true;
        return false;
    }
    FILE* in = fopen(source, "rb");
    struct stat st;
    if (!in || fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in) fclose(in);
        w->failed = true;
        return false;
    }
    zip_fileinfo zi{};
    dos_time(st.st_mtime, &zi);
    zi.external_fa = (uLong)st.st_mode << 16;
    int zip64 = (u64)st.st_size >= 0xffffffffull ? 1 : 0;
    int err = zipOpenNewFileInZip4_64(w->zf, name, &zi, nullptr, 0, nullptr, 0, nullptr,
                                      compress ? Z_DEFLATED : 0, compress ? 6 : 0, 0, -MAX_WBITS,
                                      8, Z_DEFAULT_STRATEGY, nullptr, 0, MADE_BY_UNIX, 0, zip64);
    if (err != ZIP_OK) {
        fclose(in);
        w->failed = true;
        return false;
    }
    static thread_local char buf[65536];
    bool ok = true;
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n > 0 && zipWriteInFileInZip(w->zf, buf, (unsigned)n) != ZIP_OK) {
            ok = false;
            break;
        }
        if (n < sizeof buf) {
            if (ferror(in)) ok = false;
            break;
        }
    }
    fclose(in);
    if (!ok) w->failed = true;  // set before closing the entry, so nothing more reaches the file
    if (zipCloseFileInZip(w->zf) != ZIP_OK) ok = false;
    if (!ok) w->failed = true;
    return ok;
}

bool zip_add_from(ZipWriter* w, ZipReader* r, int index) {
    if (!w) return false;
    if (w->failed) return false;
    ZipEntryInfo e;
    if (!zip_entry_at(r, index, &e)) {
        w->failed = true;
        return false;
    }
    unz_file_info64 fi = r->info;
    std::string name = r->name.data();
    bool ok = true;
    try {
        std::vector<char> global(fi.size_file_extra), comment(fi.size_file_comment + 1, 0);
        if (unzGetCurrentFileInfo64(r->uf, &fi, nullptr, 0, global.data(), (uLong)global.size(),
                                    comment.data(), (uLong)comment.size()) != UNZ_OK ||
            (fi.flag & 1)) {  // encrypted entries are not copied
            w->failed = true;
            return false;
        }
        int method = 0, level = 0;
        if (unzOpenCurrentFile2(r->uf, &method, &level, 1) != UNZ_OK) {
            w->failed = true;
            return false;
        }
        int llen = unzGetLocalExtrafield(r->uf, nullptr, 0);
        std::vector<char> local(llen > 0 ? (size_t)llen : 0);
        if (llen > 0) unzGetLocalExtrafield(r->uf, local.data(), (unsigned)llen);
        // minizip writes its own zip64 record; a copied one would appear twice.
        if (!drop_zip64_records(&global) || !drop_zip64_records(&local)) {
            unzCloseCurrentFile(r->uf);
            w->failed = true;
            return false;
        }
        int glen = (int)global.size(), l2 = (int)local.size();
        zip_fileinfo zi{};
        zi.dosDate = fi.dosDate;
        zi.internal_fa = fi.internal_fa;
        zi.external_fa = fi.external_fa;
        int zip64 = fi.uncompressed_size >= 0xffffffffull || fi.compressed_size >= 0xffffffffull;
        int err = zipOpenNewFileInZip4_64(
            w->zf, name.c_str(), &zi, l2 ? local.data() : nullptr, (uInt)l2,
            glen ? global.data() : nullptr, (uInt)glen, comment[0] ? comment.data() : nullptr,
            method, level, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, fi.version,
            fi.flag & 0x0800, zip64);
        if (err != ZIP_OK) {
            unzCloseCurrentFile(r->uf);
            w->failed = true;
            return false;
        }
        static thread_local char buf[65536];
        u64 copied = 0;
        for (;;) {
            int n = unzReadCurrentFile(r->uf, buf, sizeof buf);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            copied += (u64)n;
            if (zipWriteInFileInZip(w->zf, buf, (unsigned)n) != ZIP_OK) {
                ok = false;
                break;
            }
        }
        if (copied != fi.compressed_size) ok = false;
        unzCloseCurrentFile(r->uf);
        if (!ok) w->failed = true;
        if (zipCloseFileInZipRaw64(w->zf, fi.uncompressed_size, fi.crc) != ZIP_OK) ok = false;
    } catch (...) {
        ok = false;
    }
    if (!ok) w->failed = true;
    return ok;
}

bool zip_finish(ZipWriter* w) {
    if (!w) return false;
    bool ok = !w->failed;
    // With the writer failed the I/O callbacks refuse every write, so closing only releases memory
    // and the file: no central directory is written.
    int err = zipClose(w->zf, nullptr);
    if (err != ZIP_OK) ok = false;
    if (w->file) fclose(w->file);
    delete w;
    return ok;
}
