#ifndef INTERPRETER_X5_INTERPRETERCHNHANDLER_H
#define INTERPRETER_X5_INTERPRETERCHNHANDLER_H

// Keeps the latest value of one channel for a reader on another thread. For
// the engine log channel it collects every line since the last read instead,
// so a slow reader loses no line (up to the string bound: the oldest lines go
// first).

#include <atomic>
#include <string>

#include "core/PropertyChannel.h"
#include "SynchronizationLock.h"

namespace interpreter_X5 {

class interpreterchnhandler : public KELChannelX5Handler<VantorDDS::PropertyValue> {
 public:
  typedef KELChannelX5<VantorDDS::PropertyValue> channel_t;

  interpreterchnhandler();
  ~interpreterchnhandler() override;

  // Runs on the updater's thread; for the log channel under the log's lock,
  // so it must not log.
  void clientUpdate(channel_t& c) override;

  // The kept value; for the log channel the collected lines, after which a
  // new collection starts.
  void threadSafeVariant(VantorDDS::PropertyValue& out);
  void threadSafeUnitString(std::string& out);
  void newValueAvailable(bool available) { m_newValue.store(available); }
  bool newValueAvailable() const { return m_newValue.load(); }

 private:
  bool isLogChannel() const;

  std::atomic<bool> m_newValue{false};
  VantorDDS::PropertyValue m_value;
  std::string m_unit;
  SynchronizationLock m_lock;
};

}  // namespace interpreter_X5

#endif
