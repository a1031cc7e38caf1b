// Reads arbitrary text as a chair positioner lookup table: it is either read
// or refused with a message, and no cell lands outside the 201 x 201 grid.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "TempDir.h"
#include "analysis/chairstate.h"
#include "core/interpreterlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::TempDir dir("fuzz-chair");
  static const std::string path = (dir.path() / "table.csv").string();
  static const bool quiet = (interpreter_X5::INTERPRETER_LOG_CONFIG(0, "fuzz"), true);
  (void)quiet;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  static auto table = std::make_unique<interpreter_X5::chairstate::Table>();
  try {
    interpreter_X5::chairstate::loadLookupTable(path, *table);
  } catch (const std::string&) {
  }
  return 0;
}
