// Reuse of generated sources and compiled objects, decided by content digests only: a module's
// sources are reused when every generated file still has the digest recorded after its generator
// finished; an object when its source and the object file both still match its receipt.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "gamebuild/build_cache_internal.h"

namespace build_cache {

namespace {

constexpr const char* k_modules[3] = {"main", "sdk", "subsdk0"};
constexpr size_t k_block = 65536;

bool known_module(const char* m) {
    if (!m) return false;
    for (const char* k : k_modules)
        if (!strcmp(k, m)) return true;
    return false;
}

// One buffer per thread: digests run on any number of threads, and 64 KiB is too much stack for
// the threads that call them.
char* block() {
    static thread_local char buf[k_block];
    return buf;
}

// The text of a module's generation record for n chunks, digesting every generated file.
std::string generation(BuildCache* cache, const char* module, int n) {
    if (!known_module(module) || n < 1 || n > 10000) fail("Invalid generated module.");
    std::string text = "YQSGEN1\n" + std::to_string(n) + "\n";
    fs::path folder = cache->dir / module;
    for (int i = 0; i <= n; i++) {
        char name[80];
        if (i == n) snprintf(name, sizeof name, "%s_table.c", module);
        else snprintf(name, sizeof name, "%s_%03d.c", module, i);
        text += name;
        text += ' ';
        text += digest(folder / name);
        text += '\n';
    }
    return text;
}

}  // namespace

std::string digest(const fs::path& path) {
    plain(path);
    if (!fs::is_regular_file(path)) fail("A build input is missing.");
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) fail("Cannot read a build input.");
    CacheSha256 h;
    char* buf = block();
    for (;;) {
        size_t n = fread(buf, 1, k_block, f);
        if (n == 0 && ferror(f)) break;
        if (n == 0) break;
        h.update(buf, n);
    }
    bool eof = feof(f) && !ferror(f);
    fclose(f);
    if (!eof) fail("Cannot finish reading a build input.");
    return h.finish();
}

}  // namespace build_cache

using namespace build_cache;

bool build_cache_prepare_generation(BuildCache* cache, const char* key, const char* const* inputs,
                                    int count, char* err, size_t size) {
    if (!cache) return false;
    return boundary(err, size, [&] {
        CacheSha256 h;
        const char* k = key ? key : "";
        h.update(k, strlen(k) + 1);
        for (int i = 0; i < count; i++) {
            std::string d = digest(fs::canonical(fs::u8path(inputs[i])));
            h.update(d.data(), d.size());
        }
        std::string text = "YQSGENKEY1\n" + h.finish() + "\n";
        fs::path rec = cache->dir / "generation-identity";
        if (fs::exists(fs::symlink_status(rec)) && read(rec, 128) == text) return;
        // Objects stay: one whose regenerated source comes out identical is still reusable.
        for (const char* m : k_modules) fs::remove_all(cache->dir / (std::string(m) + ".generation"));
        for (const char* m : k_modules) fs::remove_all(cache->dir / m);
        write(rec, text);
    });
}

bool build_cache_generation(BuildCache* cache, const char* module, int* count) {
    if (!cache || !known_module(module)) return false;
    try {
        std::string rec = read(cache->dir / (std::string(module) + ".generation"), 1048576);
        std::istringstream in(rec);
        std::string magic;
        long n = 0;
        if (!(in >> magic >> n) || magic != "YQSGEN1" || n < 1 || n > 10000) return false;
        if (generation(cache, module, (int)n) != rec) return false;
        if (count) *count = (int)n;
        return true;
    } catch (...) {
        return false;
    }
}

bool build_cache_save_generation(BuildCache* cache, const char* module, int count, char* err,
                                 size_t size) {
    if (!cache) return false;
    return boundary(err, size, [&] {
        std::string text = generation(cache, module, count);
        write(cache->dir / (std::string(module) + ".generation"), text);
    });
}

int build_cache_object(BuildCache* cache, const char* name, const char* source,
                       char out[BUILD_CACHE_DIGEST_SIZE]) {
    if (!cache || !source) return -1;
    std::string src;
    try {
        src = digest(fs::u8path(source));
    } catch (...) {
        return -1;
    }
    memcpy(out, src.c_str(), BUILD_CACHE_DIGEST_SIZE);
    try {
        if (!name || !valid_object_name(name)) return 0;
        std::string expected = "YQSOBJ1\n" + src + "\n" +
                               digest(cache->dir / (std::string(name) + ".o")) + "\n";
        return read(cache->dir / (std::string(name) + ".receipt"), 256) == expected ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

bool build_cache_save_object(BuildCache* cache, const char* name, const char* source,
                             const char* src_digest, char* err, size_t size) {
    if (!cache) return false;
    return boundary(err, size, [&] {
        if (!name || !valid_object_name(name)) fail("Invalid object name.");
        if (!source || !src_digest || digest(fs::u8path(source)) != src_digest)
            fail("Generated source changed while being compiled.");
        fs::path tmp = cache->dir / (std::string(name) + ".o.tmp");
        if (fs::file_size(tmp) == 0) fail("The compiler did not produce an object.");
        std::string obj = digest(tmp);
        replace(tmp, cache->dir / (std::string(name) + ".o"));
        // The receipt follows the object: a crash between the two leaves an object without a
        // receipt, which the next build simply compiles again.
        write(cache->dir / (std::string(name) + ".receipt"),
              "YQSOBJ1\n" + std::string(src_digest) + "\n" + obj + "\n");
    });
}

bool build_cache_file_sha256(const char* path, char out[BUILD_CACHE_DIGEST_SIZE]) {
    if (!path || !out) return false;
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    try {
        CacheSha256 h;
        char* buf = block();
        size_t n;
        while ((n = fread(buf, 1, k_block, f)) > 0) h.update(buf, n);
        if (ferror(f)) {
            fclose(f);
            return false;
        }
        fclose(f);
        std::string d = h.finish();
        memcpy(out, d.c_str(), BUILD_CACHE_DIGEST_SIZE);
        return true;
    } catch (...) {
        fclose(f);
        return false;
    }
}
