// The parts of the current-integrator family that live in its base class:
// the calibration pair and the read-out of the board's data log.

#include <memory>

#include "KELBoard.h"
#include "KELLoopMessage.h"

// The second request goes out only if the first was handed on. Both carry the same callback, so a
// full pair can call it twice, and a false return can still leave index 0 under way.
bool QSeries::ReadCalibrationPair(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return GetCalibration(0, priority, callback) && GetCalibration(1, priority, callback);
}

bool QSeries::ReadCalibrationPair() {
  for (unsigned char index = 0; index < 2; ++index) {
    KEL_Return result;
    if (!GetCalibration(index, &result) || result.Status != None) return false;
  }
  return true;
}

bool QSeries::AnswerDataRequest(KEL_Return* result, int count, KEL_DataTypes type) {
  if (!result) return false;
  if (auto* request = static_cast<KELBoardDataRequest*>(result->Data))
    request->count = static_cast<uint32_t>(count);
  result->Status = None;
  result->DataType = type;
  result->Source = this;
  return true;
}

void QSeries::CollectLoggedRecords(KEL_DataTypes type, bool replay) {
  const CollectionRequest request = GetCollectionRequest();
  const unsigned size = database().GetEntrySize();
  // The count is widened before the multiplication so the product can't wrap at 32 bits, and the
  // extra byte keeps the array non-empty when count or entry size is 0.
  std::unique_ptr<unsigned char[]> records(
      new unsigned char[static_cast<size_t>(request.count) * size + 1]);
  const unsigned moved = database().RemoveFromUserQueue(request.count, records.get());
  for (unsigned i = 0; replay && i < moved; ++i) {
    KELLoopOutMessage* built =
        BuildCommand(SystemCommand(SENDIO, "SENDIO"), KELPayload::Empty(), KEL_PriorityNormal);
    // Only a 9-bit command can be paired with the 9-bit reply built below; for another kind the
    // replay ends, but the callback still runs.
    auto* out = dynamic_cast<KELLoopOutMessage9Bit*>(built);
    if (!out) {
      delete built;
      break;
    }
    auto* in = new KELLoopInMessage9Bit(static_cast<unsigned char>(status() & 0xFF),
                                        records.get() + static_cast<size_t>(i) * size, size, out);
    if (!ProcessInMessage(in)) delete in;
  }
  // The result points at a member, not a local, so the pointer outlives this call.
  m_collectedCount = request.count;
  KEL_Return result(&m_collectedCount, type, None);
  result.Source = this;
  ExecuteCallback(request.callback, result);
}
