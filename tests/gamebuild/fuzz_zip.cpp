// Fuzz target of the zip reader: any bytes as a kit are opened, listed, read and extracted (whole
// and under a prefix), and copied entry by entry into a new archive. Nothing may be written
// outside the extraction folder; everything else is the sanitizers' to catch.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gamebuild/zip.h"
#include "tests/fuzz_driver.h"

namespace {

// One folder per process, with the input archive, the extraction folder and a decoy beside it.
// Kept in a plain buffer, which outlives the exit handler that removes the folder.
char g_work[32];

std::string work_dir() {
    if (!g_work[0]) {
        strcpy(g_work, "/tmp/zv_fuzz_zip_XXXXXX");
        if (!mkdtemp(g_work)) abort();
        atexit([] { std::filesystem::remove_all(g_work); });
    }
    return g_work;
}

// Always a new file: rewriting one in place makes some file systems flush it to disk at close.
void write_bytes(const std::string& path, const std::string& bytes) {
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An archive made by our own writer: name and data pairs, deflated or stored.
std::string make_kit(const std::vector<std::pair<std::string, std::string>>& entries, bool deflate) {
    const std::string dir = work_dir() + "/seed";
    std::filesystem::create_directories(dir);
    ZipWriter* w = zip_create((dir + "/kit.zip").c_str(), nullptr, 0);
    for (size_t i = 0; w && i < entries.size(); i++) {
        write_bytes(dir + "/src", entries[i].second);
        zip_add_file(w, entries[i].first.c_str(), (dir + "/src").c_str(), deflate);
    }
    if (!w || !zip_finish(w)) abort();
    std::string bytes = read_bytes(dir + "/kit.zip");
    std::filesystem::remove_all(dir);
    return bytes;
}

void put32(std::string& b, size_t at, uint32_t v) {
    if (at + 4 <= b.size()) memcpy(&b[at], &v, 4);
}

}  // namespace

ZV_FUZZ_SEEDS {
    std::vector<std::string> seeds;
    seeds.push_back(make_kit({{"include/a.h", "int a;\n"}, {"include/sub/b.h", std::string(3000, 'b')},
                              {"lld/bin/ld", "#!/bin/sh\n"}}, true));
    seeds.push_back(make_kit({{"x/../evil", "e"}, {"x/ok", "ok"}}, false));
    // Data that ends before its declared size, and an archive cut inside its end record.
    std::string shortened = make_kit({{"a.bin", std::string(5000, 'q')}}, true);
    put32(shortened, shortened.find("PK\x03\x04") + 22, 5100);
    put32(shortened, shortened.find("PK\x01\x02") + 24, 5100);
    seeds.push_back(shortened);
    std::string whole = make_kit({{"x/a.txt", "alpha"}, {"x/b.txt", "beta"}}, false);
    seeds.push_back(whole.substr(0, whole.size() - 1));
    seeds.push_back(whole.substr(0, whole.rfind("PK\x05\x06") + 10));
    seeds.push_back(std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = work_dir();
    const std::string kit = dir + "/in.zip", out = dir + "/out", copy = dir + "/copy.zip";
    write_bytes(kit, std::string(reinterpret_cast<const char*>(data), size));
    if (read_bytes(dir + "/decoy").empty()) write_bytes(dir + "/decoy", "decoy");
    unlink(copy.c_str());
    char msg[256];
    ZipReader* r = zip_open(kit.c_str(), msg, sizeof msg);
    if (!r) return 0;
    ZipEntryInfo e;
    for (int i = 0; i < zip_count(r) && i < 64; i++) {
        if (!zip_entry_at(r, i, &e) || e.size > (1u << 20)) continue;
        size_t n = 0;
        free(zip_read(r, i, &n));
    }
    zip_find(r, "include/a.h");
    zip_extract(r, "", out.c_str(), msg, sizeof msg, nullptr);
    zip_extract(r, "x", out.c_str(), msg, sizeof msg, nullptr);
    if (ZipWriter* w = zip_create(copy.c_str(), msg, sizeof msg)) {
        for (int i = 0; i < zip_count(r) && i < 64; i++) zip_add_from(w, r, i);
        zip_finish(w);
    }
    zip_close(r);
    if (read_bytes(dir + "/decoy") != "decoy") {
        fprintf(stderr, "fuzz_zip: extraction wrote outside its folder\n");
        abort();
    }
    std::filesystem::remove_all(out);
    return 0;
}
