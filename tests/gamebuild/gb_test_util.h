// Temporary folders and small files for the game-file tests.
#pragma once
#include <filesystem>

#include "tests/test_util.h"

namespace gbt {

namespace fs = std::filesystem;

using zvt::pattern;
using zvt::read_file;
using zvt::TempDir;
using zvt::write_file;

}  // namespace gbt
