#ifndef DEVCTL_SRC_SYSTEM_KELLOADREPORT_H
#define DEVCTL_SRC_SYSTEM_KELLOADREPORT_H

// Why an element of a system description could not be made. The factories
// note the reason where they give up; the loading system collects the note of
// each element it asked for and hands the lines to its caller, who logs them.
// Notes are kept per thread, so factories called outside a load (identify
// answers, tests) note into nothing.

#include <string>

namespace kelload {

// Keeps the line unless a deeper factory of the same element noted first:
// the innermost reason is the precise one.
void fail(const std::string& line);

// `what "name"`, or `what without a name` for a missing name.
std::string named(const char* what, const char* name);
// `"text"`, or `(none)` for a missing attribute.
std::string quoted(const char* text);

// Collects the notes made on this thread while it lives; nests.
class Collector {
 public:
  Collector();
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The note kept since the last take (empty when none), cleared.
  std::string take();

 private:
  friend void fail(const std::string& line);
  Collector* m_outer;
  std::string m_line;
};

}  // namespace kelload

#endif
