/*
 * Puts itself in place as ACE's custom log backend for the object's lifetime, gathering message
 * texts under a mutex so that a test can search them while other threads log.
 */
#ifndef TESTS_DEVCTL_RPC_ACELINES_H
#define TESTS_DEVCTL_RPC_ACELINES_H

// Every line the library logs through ACE while it lives, from any thread
// (they still go to standard error as well).

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <mutex>
#include <string>
#include <vector>

namespace rpctest {

class AceLines : public ACE_Log_Msg_Backend {
 public:
  AceLines() {
    // Comes before the open below, which with CUSTOM set calls open on the backend installed by
    // then.
    m_previous = ACE_Log_Msg::msg_backend(this);
    ACE_LOG_MSG->open(ACE_TEXT("test"), ACE_Log_Msg::CUSTOM | ACE_Log_Msg::STDERR);
  }
  ~AceLines() override {
    ACE_LOG_MSG->open(ACE_TEXT("test"), ACE_Log_Msg::STDERR);
    ACE_Log_Msg::msg_backend(m_previous);
  }
  // ACE holds this object's address, which a copy would not share.
  AceLines(const AceLines&) = delete;
  AceLines& operator=(const AceLines&) = delete;

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.push_back(record.msg_data());
    return 0;
  }
  // Matches plain substrings, so an empty text returns every line; the result is a copy in logged
  // order, usable after the lock is gone.
  std::vector<std::string> containing(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> found;
    for (const std::string& line : m_lines)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  ACE_Log_Msg_Backend* m_previous = nullptr;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace rpctest

#endif
