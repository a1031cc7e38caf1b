// A race planted on a text the server's regex matching reads: one thread
// matches it against a cached pattern while another rewrites it, with no
// lock between them. ThreadSanitizer must report it with the project's
// suppression list in force, though the reading frames are Boost.Regex's
// matcher (a header template compiled into the server).
#include <cstdio>
#include <string>
#include <thread>

#include "core/util.h"

namespace {

__attribute__((noinline)) void rewriteUnguarded(std::string& text, int round) {
  text[round % text.size()] = round % 2 ? 'a' : 'b';
}

}  // namespace

int main() {
  std::string text(64, 'a');
  int matched = 0;
  std::thread matcher([&] {
    for (int round = 0; round < 200; ++round)
      if (interpreter_X5::util::regexMatch(text, "[ab]+")) ++matched;
  });
  for (int round = 0; round < 200; ++round) rewriteUnguarded(text, round);
  matcher.join();
  std::printf("matched %d times\n", matched);
  return 0;
}
