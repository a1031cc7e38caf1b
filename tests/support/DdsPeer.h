// The C peer of the DDS tests (tests/peers/ddspeer.c) as a child process,
// driven by lines on its standard input; its answer lines are collected.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DdsPeer {
 public:
  // Starts the peer in the given partition ("" for the default one) and
  // waits for its "ready" line.
  explicit DdsPeer(const std::string& partition = "");
  ~DdsPeer();
  DdsPeer(const DdsPeer&) = delete;
  DdsPeer& operator=(const DdsPeer&) = delete;

  void send(const std::string& line);
  // The first line since `from` (an index into lines()) that starts with
  // prefix, or "" when none came within the bound.
  std::string waitLine(const std::string& prefix, size_t from = 0, double seconds = 60);
  // Sends the command and waits for its answer starting with prefix.
  std::string call(const std::string& line, const std::string& prefix, double seconds = 60);
  std::vector<std::string> lines() const;
  size_t lineCount() const;
  // Every line starting with prefix so far.
  std::vector<std::string> linesStarting(const std::string& prefix) const;

  void stop();    // SIGSTOP: alive but deaf
  void resume();  // SIGCONT
  void quit();    // deletes its participant and ends
  pid_t pid() const { return m_pid; }

 private:
  void readLines();

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  bool m_eof = false;
};

}  // namespace testsupport
