#ifndef DEVCTL_SRC_BOARDS_ELECTROMETERCOMMANDS_H
#define DEVCTL_SRC_BOARDS_ELECTROMETERCOMMANDS_H

// The device commands the R14 and R88 electrometers share (same codes, names
// and payloads), and the channel writes of both.

#include <cmath>
#include <limits>

#include "KELBoard.h"

namespace electrometer {

constexpr KELBoardCommand kActuateRelay{1, "ActuateRelay"};
constexpr KELBoardCommand kCalibrationInternal{2, "CalibrationInternal"};
constexpr KELBoardCommand kCalibrationSource{3, "CalibrationSource"};
constexpr KELBoardCommand kCalibrationRecall{4, "CalibrationRcl"};
constexpr KELBoardCommand kCalibrationSave{5, "CalibrationSave"};
constexpr KELBoardCommand kGatePolarity{6, "ConfigureGateExternalPolarity"};
constexpr KELBoardCommand kGatePeriod{7, "ConfigureGateInternalPeriod"};
constexpr KELBoardCommand kGateRange{8, "ConfigureGateInternalRange"};
constexpr KELBoardCommand kBiasMax{9, "ConfigureHiVoltageExternalMaxValue"};
constexpr KELBoardCommand kBias{10, "ConfigureHiVoltageExternalVolts"};
constexpr KELBoardCommand kFetchCurrent{11, "FetchCurrent"};
constexpr KELBoardCommand kFetchDigital{12, "FetchDigital"};
constexpr KELBoardCommand kFetchExternal{13, "FetchExternal"};

// What the analog output channels of both models write.
enum Kind { NoKind = 0, RangeKind = 1, PeriodKind = 2, BiasKind = 3 };

// A written float as an integer argument: saturated at the argument's
// range, NaN as 0 (a plain conversion is undefined there).
template <class Integer>
Integer Saturate(float value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<float>(std::numeric_limits<Integer>::min()))
    return std::numeric_limits<Integer>::min();
  if (value >= static_cast<float>(std::numeric_limits<Integer>::max()))
    return std::numeric_limits<Integer>::max();
  return static_cast<Integer>(value);
}

// Range and period are followed by INITIATE 0; a bias by the board password
// first. True when the last command's Status is 0.
template <class Board>
bool Write(Board* board, Kind kind, float value) {
  if (!board) return false;
  KEL_Return result;
  switch (kind) {
    case RangeKind:
      if (!board->SetRange(Saturate<unsigned char>(value), &result)) return false;
      return board->Initiate(0u, &result) && result.Status == None;
    case PeriodKind:
      if (!board->SetPeriod(value, &result)) return false;
      return board->Initiate(0u, &result) && result.Status == None;
    case BiasKind:
      if (!board->SetPassword(KELBoard::WritePassword(), &result)) return false;
      return board->SetBias(Saturate<short>(value), &result) && result.Status == None;
    default:
      return false;
  }
}

}  // namespace electrometer

#endif
