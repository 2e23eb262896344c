// Cache tags and the atomic writer of every shader cache file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cerrno>

#include "runtime/data_root.h"
#include "runtime/nvn/vulkan/shader_keys.h"
#include "runtime/plat.h"
#include "runtime/version.h"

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
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return n == strlen(tag) && memcmp(buf, tag, n) == 0;
}

bool shader_cache_write(const char* path, const void* data, size_t length) {
    make_dirs("cache");
    return plat_replace_file(path, data, length);
}

bool shader_read_file(const char* path, std::vector<u8>* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long size = ok ? ftell(f) : -1;
    ok = ok && size >= 0 && fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize((size_t)size);
        ok = fread(out->data(), 1, out->size(), f) == out->size();
    }
    fclose(f);
    return ok;
}

bool shader_cache_tag_write(const char* path, const char* tag) {
    return shader_cache_write(path, tag, strlen(tag));
}
