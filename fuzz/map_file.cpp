// Reads arbitrary text as a map file: the first byte chooses the column types
// (two bits each, type 0 standing for an unknown one), the rest is the file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KELMapFile.h"
#include "TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static testsupport::TempDir dir("fuzz-map");
  static const std::string path = (dir.path() / "map.csv").string();
  std::vector<int> types;
  for (int c = 0; c < (data[0] & 3) + 1; ++c) types.push_back((data[0] >> (2 + 2 * c)) & 3);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  std::vector<uint32_t> values;
  uint32_t rows = 0;
  std::string text;
  KEL_Error code = KELMapFile::Read(path.c_str(), types, &values, &rows, &text);
  if (code == None && values.size() != size_t(rows) * types.size()) __builtin_trap();
  if (values.size() > KELMapFile::kMaxValues) __builtin_trap();
  return 0;
}
