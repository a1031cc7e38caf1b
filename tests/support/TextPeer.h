// The python3 text device of tests/server/instruments/ascii/text_peer.py,
// driven from a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "LinePeer.h"

namespace testsupport {

class TextPeer {
 public:
  // port 0: a free one; else the port of a peer that went before it.
  explicit TextPeer(const std::string& proto, uint16_t port = 0)
      : m_peer(pythonScript("tests/server/instruments/ascii/text_peer.py",
                            {proto, std::to_string(port)})) {
    const std::string first = m_peer.readLine();
    if (first.rfind("port ", 0) != 0) throw std::runtime_error("text peer: " + first);
    m_port = static_cast<uint16_t>(std::stoi(first.substr(5)));
  }

  uint16_t port() const { return m_port; }
  int pid() const { return m_peer.pid(); }

  // answer empty: silent.
  void rule(const std::string& prefix, const std::optional<std::string>& answer, int count = -1) {
    std::string line = "{\"op\": \"rule\", \"prefix\": " + jsonString(prefix) +
                       ", \"answer\": " + (answer ? jsonString(*answer) : "null");
    if (count >= 0) line += ", \"count\": " + std::to_string(count);
    ASSERT_EQ(m_peer.call(line + "}"), "ok");
  }
  void defaultAnswer(const std::string& answer) {
    ASSERT_EQ(m_peer.call("{\"op\": \"default\", \"answer\": " + jsonString(answer) + "}"), "ok");
  }
  void clear() { ASSERT_EQ(m_peer.call("{\"op\": \"clear\"}"), "ok"); }

  // The longest an answer took since the last clear(), in seconds, from its
  // request's arrival (the kernel's time) to its sending (TCP).
  double slowest() {
    const std::string answer = m_peer.call("{\"op\": \"slowest\"}");
    EXPECT_EQ(answer.rfind("slowest ", 0), 0u) << answer;
    return answer.rfind("slowest ", 0) == 0 ? std::stod(answer.substr(8)) : 0;
  }

  // Every request received, in order.
  std::vector<std::string> transcript() {
    std::istringstream in(m_peer.call("{\"op\": \"transcript\"}"));
    std::string word;
    in >> word;
    EXPECT_EQ(word, "transcript");
    std::vector<std::string> requests;
    while (in >> word) requests.push_back(fromHex(word));
    return requests;
  }

 private:
  LinePeer m_peer;
  uint16_t m_port = 0;
};

}  // namespace testsupport
