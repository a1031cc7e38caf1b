#ifndef INTERPRETER_X5_CHAIRCHANNELS_H
#define INTERPRETER_X5_CHAIRCHANNELS_H

// Positions in the positioner's list of bound channels; a per-drive entry is
// the first of five (drives 1, 2, 3, R, X).

namespace interpreter_X5 {
namespace chairchannels {

enum : int {
  EN_DIS = 2,
  DRVSTAT = 7,
  HOME_MOVE = 12,
  MOTIONSTAT = 17,
  MT_MOVE = 22,
  MT_NUM = 27,
  MT_P = 32,
  MT_ACC = 37,
  MT_DEC = 42,
  MT_V = 47,
  MT_SET = 52,
  MT_LOAD = 57,
  PL_FB = 62,
  FAULTS = 76,
  WARNINGS = 81,
  INPUT_WORD = 86,
  OUTPUT_WORD = 87,
};

}  // namespace chairchannels
}  // namespace interpreter_X5

#endif
