// Cache tags and the atomic writer of every shader cache file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdint>

#include "core/data_root.h"
#include "gpu/shaders/keys.h"
#include "plat/plat.h"
#include "core/version.h"

namespace {

// Changes whenever translated output changes meaning, so caches of older translations are refused.
constexpr const char* k_translator_rev = "5a1f3c2e9b07";
constexpr int k_cache_version = 1;

}  // namespace

const char* shader_translator_rev() { return k_translator_rev; }

void shader_cache_tag(char* buf, size_t size, const char* detail) {
    snprintf(buf, size, "%s translator %s cache %d | %s", yqrecomp_version(), k_translator_rev,
             k_cache_version, detail);
}

bool shader_cache_tag_ok(const char* path, const char* tag) {
    u64 size = 0;
    int fd = plat_open_regular(path, &size);
    if (fd < 0) return false;
    size_t n = strlen(tag);
    char buf[1024];
    bool ok = size == n && n < sizeof buf && plat_read_at(fd, buf, n, 0) && memcmp(buf, tag, n) == 0;
    close(fd);
    return ok;
}

bool shader_cache_write(const char* path, const void* data, size_t length) {
    make_dirs("cache");
    return plat_replace_file(path, data, length);
}

// Cache files are outside input: only a regular file is read, so a FIFO or a device node put in
// their place cannot block the caller.
bool shader_read_file(const char* path, std::vector<u8>* out) {
    u64 size = 0;
    int fd = plat_open_regular(path, &size);
    if (fd < 0) return false;
    bool ok = size <= SIZE_MAX;
    if (ok) {
        out->resize((size_t)size);
        ok = size == 0 || plat_read_at(fd, out->data(), out->size(), 0);
    }
    close(fd);
    return ok;
}

bool shader_file_present(const char* path) {
    int fd = plat_open_regular(path, nullptr);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool shader_cache_tag_write(const char* path, const char* tag) {
    return shader_cache_write(path, tag, strlen(tag));
}
