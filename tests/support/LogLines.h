// Collects every log line (without its time stamp) through the engine log
// hook, for tests that check what the server logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "StampedLines.h"

namespace testsupport {

// Every log line since the last clear, without its time stamp.
class LogLines {
 public:
  static void hook(const std::string& line) {
    std::string text = textAfterStamp(line);
    std::lock_guard<std::mutex> guard(mutex());
    lines().push_back(std::move(text));
  }
  static std::vector<std::string> all() {
    std::lock_guard<std::mutex> guard(mutex());
    return lines();
  }
  static void clear() {
    std::lock_guard<std::mutex> guard(mutex());
    lines().clear();
  }
  static bool has(const std::string& text) {
    for (const std::string& line : all())
      if (line == text) return true;
    return false;
  }
  // Whether the one line of a refused write names the channel and ends with
  // why (whatever the value written).
  static bool hasRefusal(const std::string& channel, const std::string& why) {
    const std::string head = "Write refused - channel: " + channel + " - value: ";
    const std::string tail = " - " + why;
    for (const std::string& line : all())
      if (line.compare(0, head.size(), head) == 0 && line.size() >= head.size() + tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    return false;
  }
  // The lines, a refused write's line cut to why it was refused (what the
  // wire or device said), for tests of the reasons alone.
  static std::vector<std::string> reasons() {
    const std::string head = "Write refused - channel: ";
    std::vector<std::string> out;
    for (const std::string& line : all()) {
      const size_t value = line.compare(0, head.size(), head) == 0
                               ? line.find(" - value: ", head.size())
                               : std::string::npos;
      const size_t why = value == std::string::npos ? value : line.find(" - ", value + 10);
      out.push_back(why == std::string::npos ? line : line.substr(why + 3));
    }
    return out;
  }
  // The lines that start with prefix, the prefix cut off.
  static std::vector<std::string> after(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : all())
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
    return found;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex s_mutex;
    return s_mutex;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> s_lines;
    return s_lines;
  }
};

}  // namespace testsupport
