// Shader identity, pipeline-key records and the shader cache files.
//
// A shader is known by the FNV-1a hash of its code bytes (`ShaderHash`, 0 = no shader). A
// `ShaderRec` describes one compute shader or one graphics pipeline by those hashes plus the
// fixed-function state a pipeline build needs; its one-line text form is what the built-in key
// list, the seen list and the optional key file hold. Cache files are guarded by a tag text
// (`CacheTag`) and always replaced through a temporary file.
#pragma once
#include <cstddef>
#include <vector>

#include "plat/types.h"

using ShaderHash = u64;

constexpr u64 FNV_BASIS = 0xcbf29ce484222325ull;
constexpr u64 FNV_PRIME = 0x100000001b3ull;
constexpr int SHADER_REC_ATTRS = 16, SHADER_REC_STREAMS = 16, SHADER_REC_TARGETS = 8;

struct ShaderRec {
    u8 kind;        // 'C' compute shader, 'G' graphics pipeline
    u8 f;           // bit 0 window origin mode 0, bit 1 depth mode 0, bits 2+ translation flags
    u8 na, ns, nc;  // attribute, stream and colour-target counts
    u8 b;           // blend-enable mask
    u8 k;           // alpha-to-coverage
    u8 t;           // topology class
    u8 p;           // 1 unless the polygon mode is 1
    ShaderHash vs;  // vertex stage ("C": the compute shader)
    ShaderHash fs;  // fragment stage
    u32 attrs[SHADER_REC_ATTRS];       // NVN vertex-attribute state words
    u32 streams[SHADER_REC_STREAMS][2];  // {stride, divisor}
    u32 colors[SHADER_REC_TARGETS];    // NVN colour target formats
    u32 views[SHADER_REC_TARGETS];     // view formats, 0 when the view sets none
    u32 d;          // NVN depth-stencil format, 0 none
    u32 n;          // samples (1 single-sampled)
    u32 m;          // write masks, 4 bits per bound target
    u8 B[SHADER_REC_TARGETS][8];  // NVN blend state of each target whose b bit is set
    u32 l[3];       // local work-group size ("C")
};

// The code region an executor program stage entry names: code address (u64 at 8), code size
// (u32 at 24) and the size of what follows the code (u32 at 28).
struct StageCode {
    const u8* code;
    u32 size, size2;
};
StageCode shader_stage_code(const void* stage);
// Reads a whole regular file; false when it is missing, not a regular file or could not be read
// completely.
bool shader_read_file(const char* path, std::vector<u8>* out);
// True when a regular file is at path.
bool shader_file_present(const char* path);

// FNV-1a over any bytes; an empty string gives the offset basis.
u64 shader_code_hash(const void* bytes, size_t length);
// The hash of an executor program stage entry: code address (u64 at 8), code size (u32 at 24) and
// second size (u32 at 28); 0 without code.
ShaderHash shader_stage_hash(const void* stage);
// 0 for topology 0, 1 for 1 or 3, 2 otherwise.
u8 shader_topo_class(u32 topology);
// True for the NVN colour formats that are integer and therefore never blend.
bool shader_format_is_integer(u32 nvn_format);
// The translation type of an NVN vertex format and of a colour target's format: 2 unsigned
// integer, 1 signed integer, 0 anything else (three-component targets are 0).
u8 shader_attr_class(u32 nvn_format);
u8 shader_target_class(u32 nvn_format);

// Writes the text form; stops silently when the buffer is full (size 0 writes nothing).
void shader_rec_format(const ShaderRec* rec, char* buf, size_t size);
// Clears rec and fills it from one line; true when the line is a usable record.
bool shader_rec_parse(const char* text, ShaderRec* rec);

// Records are wanted at draws: a key file is named or the seen list is on.
bool shader_rec_recording();
// A draw or dispatch met a pipeline or compute shader for the first time.
void shader_rec_note(const ShaderRec* rec);
// Logs the first use of each distinct (kind, key).
void shader_first_visit(const char* kind, u64 hash, u64 hash2, u64 key);

// What the stale-program check remembers of one stage.
struct ProgramFingerprint {
    u64 hash;    // of the whole code and its constants
    u32 size;
    u32 words[4];
    u32 watch;   // page-write stamp the hash was last confirmed at
    u32 epoch;   // check epoch of that confirmation
    u8 state;    // 0 not taken, 1 taken, 2 stale or unusable
};
// A stage whose code changed in any byte since the fingerprint was taken turns stale (state 2).
// Every check compares the size and four sampled words; once per check epoch it also asks the page
// watch whether the code's pages were written since the last look, and hashes the whole code when
// they were (or when the watch cannot tell). Executing thread only.
void shader_fp_check(ProgramFingerprint* fp, const void* stage, const char* name);
// Starts a check epoch: the executor starts one for every command list it runs, so a rewrite the
// game made before submitting a list is seen by that list's draws.
void shader_fp_new_epoch();

// Open-addressing set of 64-bit values (0 stored as 1); hs_add is true when the value is new.
struct HashSet {
    u64* tab = nullptr;
    size_t n = 0, cap = 0;
};
bool hs_add(HashSet* set, u64 value, size_t first_cap = 4096);
bool hs_has(const HashSet* set, u64 value);
void hs_clear(HashSet* set);

// ---- Cache files ------------------------------------------------------------------------------

// "<version> translator <rev> cache <n> | <detail>".
void shader_cache_tag(char* buf, size_t size, const char* detail);
// The whole file (at most 1023 bytes read) equals the tag.
bool shader_cache_tag_ok(const char* path, const char* tag);
// Writes path via "<path>.tmp" and a rename; false (and nothing changed) on any failure.
bool shader_cache_write(const char* path, const void* data, size_t length);
bool shader_cache_tag_write(const char* path, const char* tag);
// The translator revision that enters every cache tag.
const char* shader_translator_rev();
