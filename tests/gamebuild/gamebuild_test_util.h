// Helpers shared by the game-code build tests: temporary folders, small files, hand-made zips.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <minizip/zip.h>

#include "tests/test_util.h"

namespace gbt {

namespace fs = std::filesystem;

using zvt::exists;
using zvt::TempDir;
using zvt::write_file;

// The whole file, or "<missing>" so that a check names what is absent instead of showing "".
inline std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// One entry of a hand-made zip: its name, data, and the Unix mode stored in its attributes (0 for
// an entry made on a system without modes).
struct Entry {
    std::string name;
    std::string data;
    uint32_t mode = 0100644;
};

inline bool make_zip(const std::string& path, const std::vector<Entry>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    for (const Entry& e : entries) {
        zip_fileinfo zi{};
        zi.tmz_date = {0, 0, 12, 1, 0, 2024};
        zi.external_fa = (uLong)e.mode << 16;
        uLong made_by = e.mode ? (3u << 8) | 20u : 20u;
        if (zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                                    0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, made_by, 0,
                                    0) != ZIP_OK)
            return false;
        if (!e.data.empty()) zipWriteInFileInZip(zf, e.data.data(), (unsigned)e.data.size());
        zipCloseFileInZip(zf);
    }
    return zipClose(zf, nullptr) == ZIP_OK;
}

}  // namespace gbt
