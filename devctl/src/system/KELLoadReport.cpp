/*
 * Links the live collectors of each thread into a stack through m_outer, so that fail() notes into
 * the innermost one, which keeps its first line until take() empties it.
 */
#include "system/KELLoadReport.h"

namespace kelload {

namespace {
thread_local Collector* t_collector = nullptr;
}

Collector::Collector() : m_outer(t_collector) { t_collector = this; }

// Collectors must end in the reverse order of their making, as locals do.
Collector::~Collector() { t_collector = m_outer; }

std::string Collector::take() {
  std::string line;
  line.swap(m_line);
  return line;
}

void fail(const std::string& line) {
  if (t_collector && t_collector->m_line.empty()) t_collector->m_line = line;
}

std::string named(const char* what, const char* name) {
  return std::string(what) + (name ? " \"" + std::string(name) + "\"" : " without a name");
}

std::string quoted(const char* text) {
  return text ? "\"" + std::string(text) + "\"" : std::string("(none)");
}

}  // namespace kelload
