// The exefs module loader: places the game's three NSO modules at their fixed guest addresses,
// decodes their segments, applies their dynamic relocations and binds their imports (HLE stubs
// first), then answers symbol lookups by name and by address.
//
// Module files are outside input. Every offset, size and index read from them is checked against
// the file and against the module's own guest slot before it is used, so a broken or hostile file
// ends in a message naming the module and the field, never in a write outside the module.
//
// The work is split so that everything except the final placement runs on plain host buffers:
// the checked steps below take a pointer to the module image (the guest address itself in the
// program, any host buffer in tests and fuzzing) and the guest base the image will live at.
#pragma once
#include <cstddef>
#include <vector>

#include "plat/types.h"

// One loaded module. Addresses are absolute guest addresses (base added).
struct LoaderModule {
    const char* name;
    u64 base;
    u64 size;  // committed image size, a multiple of 16 KiB
    u64 text_off, text_size;
    u64 ro_off, ro_size;
    u64 data_off, data_size;  // data_size includes the bss
    u64 dynamic;
    u64 init, fini;
    u64 init_array, init_array_size;  // size in bytes
    u64 fini_array, fini_array_size;
    u64 symtab, strtab;
    u64 nsyms;  // chain count of DT_HASH; 0 without DT_HASH
};

constexpr int LOADER_MAX_MODULES = 3;
extern LoaderModule g_modules[LOADER_MAX_MODULES];
extern int g_nmodules;

// Loads, relocates and binds "main", "subsdk0" and "sdk" from the exefs folder. Any failure is
// fatal; the message names the module and what is wrong with it.
void loader_load(const char* exefs);
// The same, but a failure returns false with the message in err instead of ending the program.
// Modules placed before the failure stay counted in g_nmodules, as with the fatal path.
bool loader_try_load(const char* exefs, char* err, size_t err_size);

// Address of the first defined symbol of that name, modules in load order; 0 when none.
u64 loader_find_symbol(const char* name);
// The function symbol at or before addr within its module, or null; *off = addr minus the
// symbol's address (addr itself when there is none).
const char* loader_symbol_at(u64 addr, u64* off);

// LZ4 block decoding; returns the number of bytes written. Stops at the first sequence that would
// read past the input, write past cap or reach before the start of dst, keeping what it wrote.
size_t rt_lz4_decompress(const void* src, size_t srclen, void* dst, size_t cap);

// ---- Checked steps, usable on host buffers --------------------------------------------------------

// Where each module lives: its base and the size of the guest range it may occupy (up to the next
// module, the last one up to the HLE stub window).
struct LoaderSlot {
    const char* name;
    u64 base;
    u64 slot_size;
};
extern const LoaderSlot k_loader_slots[LOADER_MAX_MODULES];

// The header fields of one NSO file, checked against the file size and the slot.
struct NsoHeader {
    u32 flags;
    u32 file_off[3], mem_off[3], size[3];
    u32 file_size[3];  // compressed sizes
    u32 bss;
    u64 image_size;    // (data offset + data size + bss) rounded up to 16 KiB
};

// Bytes of an NSO file's header that loader_parse_nso reads (the last field read is the data
// segment's compressed size).
constexpr size_t LOADER_NSO_HEADER_READ = 0x6C;

// Reads and checks the header of an NSO file of file_size bytes; file holds at least its first
// LOADER_NSO_HEADER_READ bytes (or the whole file when shorter). Segments must lie in the order
// text, ro, data without overlap, within the file and the slot. False with a message naming the
// module and the field.
bool loader_parse_nso(const u8* file, size_t file_size, const char* name, u64 slot_size,
                      NsoHeader* out, char* err, size_t err_size);
// Bytes segment i (0 text, 1 ro, 2 data) takes in the file.
u64 loader_segment_stored(const NsoHeader& hdr, int i);
// Decodes or copies segment i from its stored bytes (loader_segment_stored of them) into image.
bool loader_place_segment(const u8* stored, u64 stored_len, int i, const char* label,
                          const NsoHeader& hdr, u8* image, char* err, size_t err_size);
// Decodes or copies the three segments into image (hdr.image_size bytes; the bss part is left as
// it is, which is zero for fresh guest pages).
bool loader_place_segments(const u8* file, size_t file_size, const char* name,
                           const NsoHeader& hdr, u8* image, char* err, size_t err_size);
// Fills the record from the header and from the MOD0 header and dynamic section in the image.
bool loader_read_module(const u8* image, const NsoHeader& hdr, const char* name, u64 base,
                        LoaderModule* mod, char* err, size_t err_size);

// Index of the defined symbols of all modules: name -> address of the first definition in load
// order. Built once per load so that binding costs one probe per import.
struct LoaderSymIndex {
    struct Entry {
        const char* name;
        u64 addr;
        u32 len;
    };
    // Open addressing: each slot is (upper 32 bits of the name's hash << 32) | (entry + 1), 0 when
    // empty, so most probes never touch an entry.
    std::vector<u64> slots;
    std::vector<Entry> entries;
};

struct LoaderImage {
    LoaderModule* mod;
    u8* bytes;  // where the module's image is readable and writable in this process
};

struct LoaderLinkStats {
    u64 relr_places[LOADER_MAX_MODULES];
    int host_imports[LOADER_MAX_MODULES];
};

// Builds the symbol index of the modules (their tables are checked while reading them).
bool loader_index_symbols(const LoaderImage* mods, int n, LoaderSymIndex* index, char* err,
                          size_t err_size);
// Address of name in the index, 0 when absent.
u64 loader_index_find(const LoaderSymIndex& index, const char* name, size_t len);
// Applies RELR, RELA and JMPREL of every module in load order and binds their symbols: a
// definition in the same module, then an HLE implementation, then the first module defining the
// name, then 0 for weak symbols, else a new unimplemented stub.
bool loader_relocate(const LoaderImage* mods, int n, const LoaderSymIndex& index,
                     LoaderLinkStats* stats, char* err, size_t err_size);
// loader_symbol_at over the given modules.
const char* loader_symbol_at_in(const LoaderImage* mods, int n, u64 addr, u64* off);
