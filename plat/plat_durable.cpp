// Whole writes and durable file replacement: the one way the program writes a file that must never
// be seen torn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plat/log.h"
#include "plat/plat.h"

// Replacement fills a temporary file, syncs it, renames it over the target and then syncs the
// containing folder, so the rename itself reaches the disk. The write loop resumes after short
// writes and EINTR. Failures come back as false.
bool plat_write_all(int fd, const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool plat_sync_folder(const char* folder) {
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool plat_sync_folder_of(const char* path) {
    char dir[PLAT_PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (!slash) return plat_sync_folder(".");
    // For "/a" the length below would be 0, leaving an empty folder name.
    if (slash == path) return plat_sync_folder("/");
    size_t n = (size_t)(slash - path);
    if (n >= sizeof dir) return false;
    memcpy(dir, path, n);
    dir[n] = 0;
    return plat_sync_folder(dir);
}

bool plat_replace_file(const char* path, const void* data, size_t n, const char* tmp_suffix) {
    char tmp[PLAT_PATH_MAX];
    if (!rt_fmt_whole(tmp, sizeof tmp, "%s%s", path, tmp_suffix)) return false;
    struct stat old;
    bool had_old = stat(path, &old) == 0 && S_ISREG(old.st_mode);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The umask trims the mode given to open, so the old file's permission bits are set
    // explicitly.
    if (had_old) fchmod(fd, old.st_mode & 07777);
    // On disk before the rename, so the name never points at a part-written file.
    bool ok = plat_write_all(fd, data, n) && fsync(fd) == 0;
    // close comes first in the expression so the descriptor is released even after a failed write.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp, path) == 0;
    if (!ok) {
        // unlink may overwrite errno, and the caller should see the original failure.
        int e = errno;
        unlink(tmp);
        errno = e;
        return false;
    }
    plat_sync_folder_of(path);
    return true;
}
