#ifndef TESTS_DEVCTL_BOARDS_QSERIESRIG_H
#define TESTS_DEVCTL_BOARDS_QSERIESRIG_H

// The current integrators on the model rig: a board whose records the test
// sets and the scripted device answers with, fast updates sent the way a
// controller would ask for them, and numpy's float32 as the reference for
// the amperes the boards compute.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KELTrace.h"
#include "ModelRig.h"

namespace qseriestest {

using namespace modeltest;

// float32(<expression>) of each expression as numpy computes it, from
// Python's doubles; one Python process for all.
inline std::vector<float> NumpyFloat32(const std::vector<std::string>& expressions) {
  std::string list;
  for (const std::string& e : expressions) list += "numpy.float32(" + e + "),";
  const std::string command = std::string(OSTRO_PYTHON) + " -c \"import numpy,struct,sys; v=[" +
                              list +
                              "]; sys.stdout.buffer.write(struct.pack('<%df' % len(v), *v))\"";
  std::vector<float> values(expressions.size(), -1.0f);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe) {
    if (std::fread(values.data(), 4, values.size(), pipe) != values.size())
      values.assign(values.size(), -1.0f);
    ::pclose(pipe);
  }
  return values;
}

inline float NumpyFloat32(const std::string& expression) {
  return NumpyFloat32(std::vector<std::string>{expression})[0];
}

inline uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

inline void PutU32(Bytes& b, size_t at, uint32_t v) { KELRecordPutLE32(b.data() + at, v); }
inline void PutU16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutF32(Bytes& b, size_t at, float v) { PutU32(b, at, Bits(v)); }

// The board's answers by command code, set by the test; other codes get the
// device's default answer.
class Answers {
 public:
  void set(unsigned char code, Bytes payload) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_answers[code] = std::move(payload);
  }
  void install(FakeBoardDevice& device) {
    device.setScript([this](FakeBoardDevice& d, const KELLoopOutMessage9Bit& command) {
      std::lock_guard<std::mutex> guard(m_mutex);
      auto found = m_answers.find(command.GetCommand());
      if (found == m_answers.end()) return false;
      d.reply(command, found->second);
      return true;
    });
  }

 private:
  std::mutex m_mutex;
  std::map<unsigned char, Bytes> m_answers;
};

// Trace lines written while it lives (tracing on).
class TraceCapture {
 public:
  TraceCapture() {
    s_lines().clear();
    KELTrace::SetSink(&Collect);
    KELTrace::Enable(true);
  }
  ~TraceCapture() {
    KELTrace::Enable(false);
    KELTrace::SetSink(nullptr);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(s_mutex());
    return s_lines();
  }
  bool has(const std::string& line) {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  static std::mutex& s_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& s_lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Collect(const char* line) {
    std::lock_guard<std::mutex> guard(s_mutex());
    s_lines().push_back(line);
  }
};

// A model on the rig with scripted answers, and fast updates that the board
// handles before the synchronous read that follows them returns.
template <class Board>
class QSeriesTest : public ModelTest<Board> {
 protected:
  using ModelTest<Board>::rig;
  using ModelTest<Board>::board;

  void SetUp() override {
    ModelTest<Board>::SetUp();
    answers.install(*rig.device);
  }
  // The device's thread runs this fixture's script: it stops before the
  // fixture's members go.
  void TearDown() override { rig.device->stop(); }

  // The reply the board gets to `command`, read synchronously.
  KEL_Return Answer(unsigned char code, const Bytes& payload, bool (*read)(Board&, KEL_Return*),
                    void* buffer = nullptr) {
    answers.set(code, payload);
    KEL_Return result;
    result.Data = buffer;
    EXPECT_TRUE(read(*board, &result));
    return result;
  }
  KEL_Return Output(const Bytes& record) {
    return Answer(KELBoard::GETOUTPUT, record,
                  [](Board& b, KEL_Return* r) { return b.GetOutput(r); });
  }
  KEL_Return Value(const Bytes& record) {
    return Answer(KELBoard::GETVALUE, record,
                  [](Board& b, KEL_Return* r) { return b.GetValue(r); });
  }
  KEL_Return Data(const Bytes& record, void* buffer = nullptr) {
    return Answer(
        KELBoard::SENDIO, record, [](Board& b, KEL_Return* r) { return b.GetData(r); }, buffer);
  }
  // One fast update, handled before this returns.
  void Fast(const Bytes& payload) {
    answers.set(KELBoard::FASTIO, payload);
    EXPECT_TRUE(board->SendFastIO());
    KEL_Return result;
    EXPECT_TRUE(board->GetConfiguration(&result));
  }

  Answers answers;
};

// Test access to the fast-I/O command, which only controllers send.
template <class Board>
class Probe : public Board {
 public:
  using Board::Board;
  bool SendFastIO() {
    return this->SendCommand(KELBoard::SystemCommand(KELBoard::FASTIO, "FASTIO"),
                             KELPayload::Empty(), KEL_PriorityHigh, nullptr);
  }
};

}  // namespace qseriestest

#endif
