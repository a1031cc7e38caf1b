// The python3 remote controller of the UDP command receiver
// (tests/server/instruments/udp/command_client.py), driven from a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LinePeer.h"

namespace testsupport {

// Exactly representable in 32 bits, so both sides pack the same bytes.
inline std::vector<float> stripValues(float offset) {
  std::vector<float> values;
  for (int i = 0; i < 32; ++i) values.push_back(offset + 0.5f * static_cast<float>(i));
  return values;
}

inline std::string jsonValues(const std::vector<float>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

// One datagram's fields as the controller script takes them.
struct Datagram {
  uint32_t word0;
  uint32_t command;
  std::string name;
  uint32_t w5 = 0x55AA0001;
  uint32_t w6 = 0x66BB0002;

  std::string json(char order) const {
    return std::string("\"order\": \"") + order + "\", \"word0\": " + std::to_string(word0) +
           ", \"command\": " + std::to_string(command) + ", \"name\": " + jsonString(name) +
           ", \"w5\": " + std::to_string(w5) + ", \"w6\": " + std::to_string(w6);
  }
};

class Controller {
 public:
  explicit Controller(uint16_t port)
      : m_peer(pythonScript("tests/server/instruments/udp/command_client.py",
                            {std::to_string(port)})) {}
  void send(const Datagram& d, char order, int size = 28) {
    ASSERT_EQ(m_peer.call("{\"op\": \"send\", " + d.json(order) +
                          ", \"size\": " + std::to_string(size) + "}"),
              "sent");
  }
  // The next reply, compared with the golden one: "match", "none" or a diff.
  std::string expect(const Datagram& d, char order, const std::string& kind, uint32_t status,
                     const std::vector<float>& values = stripValues(0)) {
    return m_peer.call("{\"op\": \"expect\", " + d.json(order) + ", \"kind\": \"" + kind +
                       "\", \"status\": " + std::to_string(status) +
                       ", \"values\": " + jsonValues(values) + "}");
  }

 private:
  LinePeer m_peer;
};

}  // namespace testsupport
