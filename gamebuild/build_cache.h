// The build cache: the ".gamebuild" folder inside a game folder that keeps the intermediate results
// of the game-code build (generated sources, compiled objects) so that an interrupted build resumes
// and an unchanged rebuild reuses them, while anything built from different inputs is thrown away.
//
// Every public operation returns a result and writes a failure message into the caller's buffer
// (nothing when the size is 0). All run on the caller's thread; one open cache is used by one thread.
#pragma once
#include <cstddef>

struct BuildCache;

constexpr size_t BUILD_CACHE_DIGEST_SIZE = 65;  // 64 hexadecimal digits and a terminating zero

extern "C" {

// Folder, lock, records and recovery.
BuildCache* build_cache_open(const char* game_dir, const char* key, const char* const* inputs,
                             int count, char* err, size_t size);
void build_cache_close(BuildCache* cache);
void build_cache_failed(BuildCache* cache);
bool build_cache_resumable(const char* game_dir);
bool build_cache_present(const char* game_dir);

// Generations and objects.
bool build_cache_prepare_generation(BuildCache* cache, const char* key, const char* const* inputs,
                                    int count, char* err, size_t size);
bool build_cache_generation(BuildCache* cache, const char* module, int* count);
bool build_cache_save_generation(BuildCache* cache, const char* module, int count, char* err,
                                 size_t size);
// 1 reuse, 0 compile, -1 the source cannot be read (the digest buffer is then left untouched).
int build_cache_object(BuildCache* cache, const char* name, const char* source,
                       char digest[BUILD_CACHE_DIGEST_SIZE]);
bool build_cache_save_object(BuildCache* cache, const char* name, const char* source,
                             const char* digest, char* err, size_t size);
bool build_cache_file_sha256(const char* path, char out[BUILD_CACHE_DIGEST_SIZE]);

// Publish and clear.
bool build_cache_publish(BuildCache* cache, const char* library, const char* id, char* err,
                         size_t size);
bool build_cache_clear(const char* game_dir, char* err, size_t size);

}  // extern "C"
