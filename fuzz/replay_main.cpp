// Replays every file of the given corpus folders (or single files) through the
// fuzz target once, so that `make test` keeps the seed corpora passing without
// needing libFuzzer. A path that is missing, unreadable, or a corpus that
// holds no input fails the run: a corpus renamed or emptied would otherwise
// pass having tested nothing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus-folder-or-file...\n", argv[0]);
    return 2;
  }
  int count = 0;
  bool failed = false;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(p, error)) {
      int inFolder = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(p, error)) {
        if (!e.is_regular_file()) continue;
        if (!replay(e.path())) failed = true;
        ++inFolder;
      }
      if (error) {
        std::fprintf(stderr, "cannot list %s: %s\n", p.c_str(), error.message().c_str());
        failed = true;
      } else if (inFolder == 0) {
        std::fprintf(stderr, "%s holds no input\n", p.c_str());
        failed = true;
      }
      count += inFolder;
    } else if (std::filesystem::is_regular_file(p, error)) {
      if (!replay(p)) failed = true;
      ++count;
    } else {
      std::fprintf(stderr, "%s: no such corpus folder or file\n", p.c_str());
      failed = true;
    }
  }
  std::printf("replayed %d inputs\n", count);
  return failed || count == 0 ? 1 : 0;
}
