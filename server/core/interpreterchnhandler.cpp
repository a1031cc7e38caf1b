/*
 * One lock covers the kept value and its unit, so a reader copies either of them whole while the
 * updater's thread writes. The atomic flag is raised only after that lock is released, when the
 * new value is already in place.
 */
#include "core/interpreterchnhandler.h"

#include <mutex>

#include "core/engineX5.h"

namespace interpreter_X5 {

namespace {

// Drops the oldest lines until text fits the string bound.
void keepNewest(std::string& text) {
  // With a bound of 10 and a text of 15 characters the search starts at index 5. A newline at 7
  // moves the cut to index 8, so only whole lines stay; with none, exactly 5 characters go and a
  // line is split.
  const size_t bound = VantorDDS::kStringBound;
  if (text.size() <= bound) return;
  const size_t newline = text.find('\n', text.size() - bound);
  text.erase(0, newline == std::string::npos ? text.size() - bound : newline + 1);
}

}  // namespace

interpreterchnhandler::interpreterchnhandler() = default;
interpreterchnhandler::~interpreterchnhandler() = default;

bool interpreterchnhandler::isLogChannel() const {
  return channel() != nullptr && channelName() == engineX5::logChannelName;
}

void interpreterchnhandler::clientUpdate(channel_t& c) {
  {
    std::lock_guard<SynchronizationLock> guard(m_lock);
    if (isLogChannel()) {
      std::string text = c.stringValue();
      if (m_value._d() == VantorDDS::kind::String)
        text = std::string(m_value.stringValue()) + "\n" + text;
      keepNewest(text);
      m_value.stringValue(text);
    } else {
      if (c.type() == KEL_ChannelAnalog) {
        m_value.floatValue(c.floatValue());
      } else {
        m_value = c.value();
      }
      m_unit = c.unitString();
    }
  }
  m_newValue.store(true);
}

void interpreterchnhandler::threadSafeVariant(VantorDDS::PropertyValue& out) {
  std::lock_guard<SynchronizationLock> guard(m_lock);
  out = m_value;
  // Copy and reset share one hold of the lock; a line arriving between two separate holds would be
  // wiped unread.
  if (isLogChannel()) m_value.stringValue("");
}

void interpreterchnhandler::threadSafeUnitString(std::string& out) {
  std::lock_guard<SynchronizationLock> guard(m_lock);
  out = m_unit;
}

}  // namespace interpreter_X5
