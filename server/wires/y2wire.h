#ifndef INTERPRETER_X5_Y2WIRE_H
#define INTERPRETER_X5_Y2WIRE_H

// The device wire of a Y2 analog and digital I/O board: two analog inputs
// and outputs, four digital inputs and outputs, initiate and stop count. It
// keeps the last data record for outside callers, which also set its
// outputs directly (scripts reach it through pythonservice::_y2).

#include <cstdint>

#include "Y2.h"
#include "wires/ioboardwire.h"
#include "wires/recordwire.h"

namespace interpreter_X5 {

typedef iotraits<Y2, Y2Application, 17, 13> y2traits;

typedef ioboardwire<y2traits>::analogwire y2analogwire;
typedef ioboardwire<y2traits>::digitalwire y2digitalwire;
typedef ioboardwire<y2traits>::commandwire y2commandwire;

class y2wire : public ioboardwire<y2traits> {
 public:
  // With its sub-wires, or without them given a type and direction.
  using ioboardwire::ioboardwire;

  // Keeps the record; true.
  bool ProcessData(KEL_DataY2* const record) {
    m_last.keep(*record);
    return true;
  }
  // A copy of the last data record (zeros before the first).
  KEL_DataY2 getData() const { return m_last.get(); }
  // Set one output and wait for the board: its result code.
  int16_t setAnalog(unsigned int index, float value);
  int16_t setDigital(unsigned int index, bool value);

 protected:
  void keepData(KEL_DataY2* const record) override { ProcessData(record); }

 private:
  lastrecord<KEL_DataY2> m_last;
};

}  // namespace interpreter_X5

#endif
