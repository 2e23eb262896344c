// Opening and reading files of outside input. Kept apart from the rest of the platform layer so
// that the parsers' fuzz targets can link it alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "plat/plat.h"

int plat_open_regular(const char* path, u64* size) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int e = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    if (size) *size = (u64)st.st_size;
    return fd;
}

bool plat_read_at(int fd, void* buf, size_t n, u64 off) {
    u8* p = static_cast<u8*>(buf);
    while (n > 0) {
        ssize_t got = pread(fd, p, n, (off_t)off);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= (size_t)got;
        off += (u64)got;
    }
    return true;
}
