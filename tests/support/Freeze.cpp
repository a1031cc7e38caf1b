#include "Freeze.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Eventually.h"

namespace testsupport {

namespace {

// The state letter of a /proc stat file ('T' once stopped, 't' if traced).
char stateOf(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool everyThreadStopped(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const char state = stateOf(task.path() / "stat");
    if (state != 'T' && state != 't') return false;
  }
  return !error;
}

}  // namespace

bool freeze(pid_t pid) {
  // A child just forked may not have moved to its own group yet
  // (defaultSignalsInChild): moved here, as a shell does; once it ran exec
  // this fails, and it moved itself before.
  ::setpgid(pid, pid);
  if (::kill(pid, SIGSTOP) != 0) return false;
  return eventually([&] { return everyThreadStopped(pid); }, 30);
}

std::string threadStates(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::string out;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    out += task.path().filename().string() + " " + stateOf(task.path() / "stat") + " " + where + "\n";
  }
  if (error) out += "no " + tasks.string() + ": " + error.message() + "\n";
  return out;
}

}  // namespace testsupport
