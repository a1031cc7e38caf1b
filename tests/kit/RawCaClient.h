// A bare Channel Access TCP peer on 127.0.0.1 that speaks bytes: for what a
// real client never sends, and for measuring the server without a client
// library in the way. Shared by the tests, the benchmarks and the fuzz targets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "communication/ca/caProto.h"

namespace testkit {

struct CaMessage {
  ca::Header h;
  std::vector<uint8_t> raw;  // the header bytes
  std::vector<uint8_t> payload;
};

// A 16-byte header, and a header with its payload (padded by the caller).
std::vector<uint8_t> header(uint16_t cmd, uint16_t payload, uint16_t type, uint16_t count,
                            uint32_t p1, uint32_t p2);
std::vector<uint8_t> message(uint16_t cmd, uint16_t type, uint16_t count, uint32_t p1, uint32_t p2,
                             const std::vector<uint8_t>& payload);
// NUL-terminated, padded to 8.
std::vector<uint8_t> text(const std::string& s);
// One DBR_DOUBLE, in network order.
std::vector<uint8_t> doubleValue(double v);

class RawCaClient {
 public:
  // Connects to the port on 127.0.0.1; throws when nobody listens.
  explicit RawCaClient(uint16_t port);
  ~RawCaClient();
  RawCaClient(const RawCaClient&) = delete;
  RawCaClient& operator=(const RawCaClient&) = delete;

  void send(const std::vector<uint8_t>& bytes);
  // The next whole message; false on time-out or when the server closed
  // (closed() tells which).
  bool next(CaMessage& m, double timeoutSeconds = 10);
  bool closed() const { return m_closed; }
  bool closedByServer(double timeoutSeconds = 10);
  // VERSION, CLIENT_NAME, HOST_NAME; consumes the server's VERSION.
  void handshake();
  // CREATE_CHAN; the server's channel id (0 on failure), native type and count.
  uint32_t create(const std::string& name, uint32_t cid, uint16_t* type = nullptr,
                  uint32_t* count = nullptr);
  int fd() const { return m_fd; }

 private:
  // Waits until end for bytes, appended to the buffer when keep is set:
  // false on time-out or when the server closed (then closed() is true).
  bool receiveSome(std::chrono::steady_clock::time_point end, bool keep);

  int m_fd = -1;
  bool m_closed = false;
  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;  // start of the first message not handed out yet
};

}  // namespace testkit
