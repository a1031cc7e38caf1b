#ifndef INTERPRETER_X5_Y2WIRE_H
#define INTERPRETER_X5_Y2WIRE_H

// The device wire of a Y2 analog and digital I/O board: two analog inputs
// and outputs, four digital inputs and outputs, initiate and stop count. It
// keeps the last data record for outside callers, which also set its
// outputs directly (scripts reach it through pythonservice::_y2).

#include <cstdint>
#include <mutex>

#include "Y2.h"
#include "wires/ioboardwire.h"

namespace interpreter_X5 {

struct y2traits {
  typedef Y2 board;
  typedef Y2Application application;
  typedef KEL_DataY2 data;
  typedef KEL_OutputY2 output;
  static constexpr int analogs = 2;
  static constexpr int digitals = 4;
  static constexpr unsigned digitalInputsAt = 17;
  static constexpr unsigned stopCountAt = 13;
  static constexpr uint32_t subscriptions[5] = {31, 29, 28, 27, 30};
  static constexpr const char* name = "Y2";
};

typedef ioboardwire<y2traits>::analogwire y2analogwire;
typedef ioboardwire<y2traits>::digitalwire y2digitalwire;
typedef ioboardwire<y2traits>::commandwire y2commandwire;

class y2wire : public ioboardwire<y2traits> {
 public:
  explicit y2wire(Y2* board) : ioboardwire(board) {}
  // Without sub-wires.
  y2wire(Y2* board, KELChannelDataType type, KELChannelDataDirection direction)
      : ioboardwire(board, type, direction) {}

  // Keeps the record; true.
  bool ProcessData(KEL_DataY2* const record);
  // A copy of the last data record (zeros before the first).
  KEL_DataY2 getData() const;
  // Set one output and wait for the board: its result code.
  int16_t setAnalog(unsigned int index, float value);
  int16_t setDigital(unsigned int index, bool value);

 protected:
  void keepData(KEL_DataY2* const record) override { ProcessData(record); }

 private:
  mutable std::mutex m_lock;
  KEL_DataY2 m_data{};
};

}  // namespace interpreter_X5

#endif
