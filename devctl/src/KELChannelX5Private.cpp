/*
 * Holds the state of one channel and the rules for values passing through it. An outgoing value is
 * first checked by checkFloatValueOut and then converted to raw by scaleFloatValueOut; an incoming
 * raw value goes through scaleFloatValueIn, the inverse. m_lock guards the texts, timestamp,
 * attributes, update timer and error simulation. Misuse, such as the wrong channel type, throws a
 * std::string, whereas a refused value comes back as a status.
 */
#include "KELChannelX5Private.h"
#include "LogStamp.h"

#include <cfloat>
#include <cmath>
#include <sstream>

namespace devctl {
namespace detail {

// Gives the constant storage, which it needs when bound to a reference. Its value is set in the
// class.
const int KELChannelX5Private::numUpdates;

// Leaves wire name, parent name, parent type and unit empty, in that order.
KELChannelX5Private::KELChannelX5Private(const std::string& name, KELChannelDataType type,
                                         KELChannelDataDirection direction)
    : KELChannelX5Private(name, "", "", "", "", type, direction) {}

// The limits start at the full finite float range, so each finite value passes until they are
// narrowed, while infinity is refused.
KELChannelX5Private::KELChannelX5Private(const std::string& name, const std::string& wireName,
                                         const std::string& parentName,
                                         const std::string& parentType,
                                         const std::string& unitString, KELChannelDataType type,
                                         KELChannelDataDirection direction)
    : m_type(type),
      m_direction(direction),
      m_limitHigh(FLT_MAX),
      m_limitLow(-FLT_MAX),
      m_name(name),
      m_parentName(parentName),
      m_parentType(parentType),
      m_wireName(wireName),
      m_unitString(unitString) {}

KELChannelX5Private::~KELChannelX5Private() = default;

void KELChannelX5Private::errorDescription(const std::string& text) {
  std::lock_guard<std::mutex> g(m_lock);
  m_errorDescription = text;
}

// Returns a copy made under the lock, so the caller's text cannot change when another thread sets
// a new one.
std::string KELChannelX5Private::errorDescription() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_errorDescription;
}

void KELChannelX5Private::unitString(const std::string& text) {
  std::lock_guard<std::mutex> g(m_lock);
  m_unitString = text;
}

std::string KELChannelX5Private::unitString() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_unitString;
}

void KELChannelX5Private::scaleB(float v) {
  // scaleFloatValueOut divides by scaleB. The throw comes before the assignment, so the old factor
  // stays. A handler for std::exception does not catch a std::string.
  if (v == 0.0f) throw std::string("error - scaleB cannot be zero");
  m_scaleB = v;
}

void KELChannelX5Private::update(const timespec& stamp) {
  std::lock_guard<std::mutex> g(m_lock);
  m_timestamp = stamp;
  m_usingTimestamp = true;
}

timespec KELChannelX5Private::timestamp() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_timestamp;
}

void KELChannelX5Private::attributeMap(const std::map<std::string, std::string>& attributes) {
  // Copying happens before the lock is taken. After the swap this holds the old map, which is
  // destroyed once the guard, declared later, has released the lock.
  std::map<std::string, std::string> copy(attributes);
  std::lock_guard<std::mutex> g(m_lock);
  m_attributes.swap(copy);
}

bool KELChannelX5Private::attribute(const std::string& name, std::string& out) const {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_attributes.find(name);
  // An unknown name leaves out untouched.
  if (it == m_attributes.end()) return false;
  out = it->second;
  return true;
}

void KELChannelX5Private::setUpdateTimerExpiration(unsigned long ms) {
  std::lock_guard<std::mutex> g(m_lock);
  m_updateTimer.ResetTimerExpiration(ms);
}

void KELChannelX5Private::resetUpdateTimer() {
  std::lock_guard<std::mutex> g(m_lock);
  m_updateTimer.ResetTimer();
}

bool KELChannelX5Private::checkUpdateTimerExpired() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_updateTimer.CheckTimerExpired();
}

void KELChannelX5Private::checkType(KELChannelDataType type) const {
  if (type != m_type) throw std::string("Error - channel object is not the correct type");
}

void KELChannelX5Private::checkDirection(KELChannelDataDirection direction) const {
  if (direction != m_direction) {
    throw std::string("Error - channel object is not the correct direction");
  }
}

void KELChannelX5Private::checkTypeAndDirection(KELChannelDataType type,
                                                KELChannelDataDirection direction) const {
  // Type comes first, so a channel wrong in both respects reports the type.
  checkType(type);
  checkDirection(direction);
}

KEL_Return KELChannelX5Private::checkFloatValueOut(float x) const {
  checkTypeAndDirection(KEL_ChannelAnalog, KEL_ChannelOut);
  KEL_Return result;
  // Limits are read once, so the test and the logged message use the same numbers.
  const float low = m_limitLow;
  const float high = m_limitHigh;
  // Written as a negated range test so that NaN fails it too: a NaN must
  // never reach a device.
  if (!(x >= low && x <= high)) {
    std::ostringstream line;
    line << "Limit violation: " << x << " limitLow: " << low << " limitHigh: " << high;
    devctl::WriteStampedLine(stdout, line.str().c_str());
    result.Status = KEL_OutOfLimits;
    result.Message = "Data outside of soft limits";
  } else if (m_scaleLog && !(x > 0.0f)) {
    // Ten to any power is positive: no raw number reads back as this value.
    result.Status = KEL_IllegalParameter;
    result.Message = "Illegal parameter value";
  }
  return result;
}

// Both directions compute in double and round once, so that a value written
// and read back differs at most in the last bits of the float.
float KELChannelX5Private::scaleFloatValueIn(float raw) const {
  // With scaleB 0.5, scaleC -1 and log scaling, raw 6 gives 0.5 * 6 - 1 = 2, then 10^2 = 100.
  double y = static_cast<double>(m_scaleB) * raw + static_cast<double>(m_scaleC);
  if (m_scaleLog) y = std::pow(10.0, y);
  return static_cast<float>(y);
}

float KELChannelX5Private::scaleFloatValueOut(float x) const {
  double u = x;
  // Needs x above zero, which checkFloatValueOut enforces for log channels; log10 of zero is minus
  // infinity. Undoing the steps in reverse turns 100 into 2, then (2 + 1) / 0.5 = 6.
  if (m_scaleLog) u = std::log10(u);
  return static_cast<float>((u - static_cast<double>(m_scaleC)) / static_cast<double>(m_scaleB));
}

void KELChannelX5Private::simulatePercentError(int percent) {
  std::lock_guard<std::mutex> g(m_lock);
  // Works in tenths and truncates: 25 percent gives 2.5, stored as 2, and 1 to 9 percent give 0,
  // so no errors.
  m_simulatedErrorThreshold = static_cast<int>(percent / 100.0 * 10.0);
}

bool KELChannelX5Private::processSimulatedError() {
  std::lock_guard<std::mutex> g(m_lock);
  // The counter wraps after numUpdates calls, and the errors fall at the start of each cycle.
  if (m_simulatedErrorCounter == numUpdates) m_simulatedErrorCounter = 0;
  const int position = m_simulatedErrorCounter++;
  // A pass without error clears the description, including text set through errorDescription.
  const bool error = position < m_simulatedErrorThreshold;
  if (error)
    m_errorDescription = "Error: HARDWARE";
  else
    m_errorDescription.clear();
  // True only when the error state changes. Starting error-free with a threshold of 2, position 0
  // returns true, position 1 false, and position 2 true again as the error clears.
  return m_error.exchange(error) != error;
}

}  // namespace detail
}  // namespace devctl
