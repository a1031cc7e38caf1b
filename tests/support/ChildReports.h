// The sanitizer reports of the programs a test starts (the server, the device
// program, the peers, and whatever they start in turn). Before main, this
// process points the sanitizers of its children at a folder of its own
// (log_path in each *SAN_OPTIONS it passes on; its own options were read at
// its start and stay as they are), so a report lands there whatever the child
// does with its standard error and whatever status it ends with. Each fixture
// that starts a child calls expectNoChildReports when the child is gone, and
// what a child writes later still fails the program when its tests end.
// What a sanitizer counts of its suppressions at exit (print_suppressions,
// which scripts/run-tests turns on) is no report: it goes on to this
// program's standard output, where the run adds the counts up.
// Every test program sets it up before main (ChildReports.cpp).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ChildReportHook.h"
#include "TempDir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace testsupport {

class ChildReports {
 public:
  static ChildReports& instance() {
    static ChildReports reports;
    return reports;
  }

  // Where the children's reports go: "<folder>/report.<pid>".
  const std::filesystem::path& folder() const { return m_folder; }

  // The reports written since the last call, each headed by its file's name;
  // taken away, so each fails one test only. Suppression counts are printed.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
      std::ifstream in(entry.path());
      std::ostringstream text;
      text << in.rdbuf();
      std::string counts;
      const std::string report = withoutCounts(text.str(), counts);
      if (!counts.empty()) std::cout << counts << std::flush;
      if (report.find_first_not_of(" \n") != std::string::npos)
        out.push_back(entry.path().filename().string() + ":\n" + report);
      std::filesystem::remove(entry.path(), error);
    }
    return out;
  }

  // Only by this process: a test's forked copy that ends normally must not
  // take the folder from the sanitizers of the children still to come.
  ~ChildReports() {
    if (getpid() != m_owner || m_folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  ChildReports(const ChildReports&) = delete;
  ChildReports& operator=(const ChildReports&) = delete;

 private:
  // A report a child writes after the last fixture looked fails the program.
  class Leftovers : public ::testing::Environment {
   public:
    void TearDown() override {
      for (const std::string& report : instance().take())
        ADD_FAILURE() << "a program this test started wrote a sanitizer report: " << report;
    }
  };

  ChildReports() {
    // A death test's child (this program run again for one statement) ends
    // as the statement does, often without exit(): its children's reports
    // go to the folder of the program that runs it, which reads them.
    if (deathTestChild()) return;
    m_folder = makeTempDir("ostro-reports");
    const std::string path = ":log_path=" + (m_folder / "report").string();
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* set = getenv(name);
      setenv(name, ((set != nullptr ? std::string(set) : std::string()) + path).c_str(), 1);
    }
    ::testing::AddGlobalTestEnvironment(new Leftovers);
    childReportCheck() = &failOnReports;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    __sanitizer_set_death_callback(&onHalt);
#endif
  }

  // A sanitizer halting this program (its own report) skips every destructor:
  // what the children wrote is shown and the folder removed before it ends.
  static void onHalt() {
    ChildReports& reports = instance();
    if (getpid() != reports.m_owner || reports.m_folder.empty()) return;
    for (const std::string& report : reports.take())
      std::cerr << "a program this test started wrote a sanitizer report: " << report;
    std::error_code ignored;
    std::filesystem::remove_all(reports.m_folder, ignored);
  }

  // Fails the running test with every report a child wrote so far.
  static void failOnReports(const std::string& who) {
    for (const std::string& report : instance().take())
      ADD_FAILURE() << who << ": a program this test started wrote a sanitizer report: " << report;
  }

  // text without the blocks in which ThreadSanitizer and LeakSanitizer count
  // the reports each suppression matched; those blocks go to counts.
  static std::string withoutCounts(const std::string& text, std::string& counts) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto dashes = [](const std::string& line) {
      return !line.empty() && line.find_first_not_of('-') == std::string::npos;
    };
    std::string rest;
    for (size_t i = 0; i < lines.size(); ++i) {
      // "ThreadSanitizer: Matched N suppressions (pid=P):", then "COUNT type:entry" lines.
      if (lines[i].rfind("ThreadSanitizer: Matched ", 0) == 0) {
        counts += lines[i] + "\n";
        while (i + 1 < lines.size() && !lines[i + 1].empty() &&
               std::isdigit(static_cast<unsigned char>(lines[i + 1][0])))
          counts += lines[++i] + "\n";
        continue;
      }
      // Dashes, "Suppressions used:", a heading, "COUNT BYTES entry" lines, dashes.
      if (dashes(lines[i]) && i + 1 < lines.size() && lines[i + 1] == "Suppressions used:") {
        counts += lines[i] + "\n";
        while (++i < lines.size() && !dashes(lines[i])) counts += lines[i] + "\n";
        if (i < lines.size()) counts += lines[i] + "\n";
        continue;
      }
      rest += lines[i] + "\n";
    }
    return rest;
  }

  static bool deathTestChild() {
    std::ifstream in("/proc/self/cmdline");
    const std::string flag = "--gtest_internal_run_death_test";
    for (std::string arg; std::getline(in, arg, '\0');)
      if (arg.compare(0, flag.size(), flag) == 0) return true;
    return false;
  }

  std::filesystem::path m_folder;
  pid_t m_owner = getpid();
};

}  // namespace testsupport
