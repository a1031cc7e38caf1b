// A race planted on a text handed between two threads that both match: one
// rewrites the text, then matches another; the other, told by a relaxed flag
// (which orders nothing), matches another, then the text. Nothing but
// the matching itself stands between the rewrite and the read, and matches
// must order nothing between threads (they take no lock that a sanitized
// build alone would take), so ThreadSanitizer must report the race with the
// project's suppression list in force.
#include <boost/regex.hpp>

#include <atomic>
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
  const std::string other(16, 'c');
  // Compiled beforehand: the cache of patterns given as text has a lock.
  const boost::regex letters("[ab]+"), cs("c+");
  std::atomic<int> handed{0};
  int matched = 0;
  int readerMatched = 0;
  std::thread reader([&] {
    for (int round = 1; round <= 50; ++round) {
      while (handed.load(std::memory_order_relaxed) < round) {
      }
      if (interpreter_X5::util::regexMatch(other, cs)) ++readerMatched;
      if (interpreter_X5::util::regexMatch(text, letters)) ++readerMatched;
    }
  });
  for (int round = 1; round <= 50; ++round) {
    rewriteUnguarded(text, round);
    if (interpreter_X5::util::regexMatch(other, cs)) ++matched;
    handed.store(round, std::memory_order_relaxed);
  }
  reader.join();
  std::printf("matched %d times\n", matched + readerMatched);
  return 0;
}
