#ifndef DEVCTL_KELCHANNELX5PRIVATE_H
#define DEVCTL_KELCHANNELX5PRIVATE_H

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "KELChannelTypes.h"
#include "KELTimer.h"
#include "KEL_Return.h"

namespace devctl {
namespace detail {

// Everything of a server channel that does not depend on its value type:
// identity, type and direction, error state, unit, limits and scaling, time
// stamp, attributes, update watchdog and simulated errors, and the checks of a
// client write. The source's thread writes the error state, unit and time
// stamp while client threads read them, so scalars are atomic and texts, the
// attribute map, the time stamp and the timer are read and replaced under one
// mutex of this object.
class KELChannelX5Private {
 public:
  // Length of one simulated-error cycle, in updates.
  static constexpr int numUpdates = 10;

  KELChannelX5Private(const std::string& name, KELChannelDataType type,
                      KELChannelDataDirection direction);
  KELChannelX5Private(const std::string& name, const std::string& wireName,
                      const std::string& parentName, const std::string& parentType,
                      const std::string& unitString, KELChannelDataType type,
                      KELChannelDataDirection direction);
  KELChannelX5Private(const KELChannelX5Private&) = delete;
  KELChannelX5Private& operator=(const KELChannelX5Private&) = delete;
  ~KELChannelX5Private();

  std::string name() const { return m_name; }
  std::string parentName() const { return m_parentName; }
  std::string parentType() const { return m_parentType; }
  std::string wireName() const { return m_wireName; }
  KELChannelDataType type() const { return m_type; }
  KELChannelDataDirection direction() const { return m_direction; }

  void error(bool e) { m_error = e; }
  // Sets the flag; the state it had.
  bool exchangeError(bool e) { return m_error.exchange(e); }
  bool error() const { return m_error; }
  void errorDescription(const std::string& text);
  std::string errorDescription() const;
  void unitString(const std::string& text);
  std::string unitString() const;
  void arraySize(int size) { m_arraySize = size; }
  int arraySize() const { return m_arraySize; }

  void limitHigh(float v) { m_limitHigh = v; }
  float limitHigh() const { return m_limitHigh; }
  void limitLow(float v) { m_limitLow = v; }
  float limitLow() const { return m_limitLow; }
  void scaleB(float v);  // zero throws "error - scaleB cannot be zero"
  float scaleB() const { return m_scaleB; }
  void scaleC(float v) { m_scaleC = v; }
  float scaleC() const { return m_scaleC; }
  void scaleLog(bool v) { m_scaleLog = v; }
  bool scaleLog() const { return m_scaleLog; }

  void update(const timespec& stamp);
  timespec timestamp() const;
  bool usingTimestamp() const { return m_usingTimestamp; }

  void attributeMap(const std::map<std::string, std::string>& attributes);
  bool attribute(const std::string& name, std::string& out) const;

  void setUpdateTimerExpiration(unsigned long ms);
  void resetUpdateTimer();
  bool checkUpdateTimerExpired() const;

  // Throw "Error - channel object is not the correct type" / "... direction";
  // the type is tested first.
  void checkType(KELChannelDataType type) const;
  void checkDirection(KELChannelDataDirection direction) const;
  void checkTypeAndDirection(KELChannelDataType type, KELChannelDataDirection direction) const;

  // Checks an analog client write in engineering units: a value outside the
  // soft limits, or NaN, gives code 13 "Data outside of soft limits"; a value
  // that a log-scaled channel cannot represent (x <= 0) gives -224.
  KEL_Return checkFloatValueOut(float x) const;
  // Raw source number to engineering value: scaleB * raw + scaleC, or ten to
  // that power with log scaling.
  float scaleFloatValueIn(float raw) const;
  // Engineering value to raw number: the exact inverse of scaleFloatValueIn.
  float scaleFloatValueOut(float x) const;

  void simulatePercentError(int percent);
  // True when the error flag changed.
  bool processSimulatedError();

 private:
  // What a reader of every update asks (type, scaling, error, whether a time
  // stamp is used) comes first, in one cache line, ahead of the texts.
  const KELChannelDataType m_type;
  const KELChannelDataDirection m_direction;
  std::atomic<bool> m_error{false};
  std::atomic<bool> m_scaleLog{false};
  std::atomic<bool> m_usingTimestamp{false};
  std::atomic<int> m_arraySize{1};
  std::atomic<float> m_limitHigh;
  std::atomic<float> m_limitLow;
  std::atomic<float> m_scaleB{1.0f};
  std::atomic<float> m_scaleC{0.0f};
  const std::string m_name;
  const std::string m_parentName;
  const std::string m_parentType;
  const std::string m_wireName;
  std::string m_errorDescription;
  std::string m_unitString;
  int m_simulatedErrorThreshold = 0;
  int m_simulatedErrorCounter = 0;
  timespec m_timestamp{};
  std::map<std::string, std::string> m_attributes;
  KELTimer m_updateTimer;
  mutable std::mutex m_lock;
};

}  // namespace detail
}  // namespace devctl

#endif
