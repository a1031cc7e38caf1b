// Shared pieces of the device-wire tests: a concrete device wire over any
// node, recording observers and sub-wires of each kind, the log lines.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KELApplication.h"
#include "KELHardware.h"
#include "LogLines.h"
#include "core/interpreterlog.h"
#include "wires/kelupdatehandler.h"
#include "wires/kelwire.h"

namespace wiretest {

using namespace interpreter_X5;
using testsupport::LogLines;
typedef wire::channel channel;

// What the observers and sub-wires saw, in order.
class journal {
 public:
  // The lock lets one thread append while another reads or clears, so updates may come from a
  // thread other than the test's.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.push_back(line);
  }
  // Returns a copy made under the lock; the caller can walk it while more lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lines;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Notes the data type of each record and whether it came as an update or a reply. The journal is
// borrowed and has to outlive the observer.
class recordingobserver : public KELApplication {
 public:
  recordingobserver(const std::string& name, journal* seen) : m_name(name), m_seen(seen) {}
  bool ProcessUpdates(KEL_Return* record) override {
    m_seen->add(m_name + " update " + std::to_string(record->DataType));
    return true;
  }
  bool ProcessSingleUpdate(const KEL_Return* record) override {
    m_seen->add(m_name + " reply " + std::to_string(record->DataType));
    return true;
  }

 private:
  std::string m_name;
  journal* m_seen;
};

class testreader : public kelreaderwire<recordingobserver> {
 public:
  testreader(const std::string& name, journal* seen)
      : kelreaderwire(KEL_ChannelAnalog, KEL_ChannelIn, name, seen) {}
};

// Declared ahead because the sub-wires below take their owner as a testwire pointer, while
// testwire itself creates those sub-wires.
class testwire;

class testsettable : public kelsettablewire<KELHardware, testwire> {
 public:
  testsettable(KELHardware* device, testwire* owner, journal* seen)
      : kelsettablewire(KEL_ChannelDigital, KEL_ChannelOut, device, owner), m_seen(seen) {}
  void serviceSetConst(const channel& c) override {
    m_seen->add("set " + c.name() + (c.setPoint().booleanValue() ? " true" : " false"));
  }

 private:
  journal* m_seen;
};

// Its set lines go to the same journal as its observer's updates and replies, so a test can check
// the order between them.
class testboth : public kelbothwire<KELHardware, testwire, recordingobserver> {
 public:
  testboth(KELHardware* device, testwire* owner, const std::string& name, journal* seen)
      : kelbothwire(KEL_ChannelInteger, KEL_ChannelOut, device, owner, name, seen), m_seen(seen) {}
  void serviceSetConst(const channel& c) override {
    m_seen->add("set " + c.name() + " " + std::to_string(c.setPoint().intValue()));
  }

 private:
  journal* m_seen;
};

// A device wire of every sub-wire kind, named after the node.
class testwire : public kelwire {
 public:
  // The map owns the sub-wires; node, owner and journal go to them as plain pointers. "b" is
  // entered before "a", so the order of entry differs from the order of the names.
  testwire(KELHardware* node, journal* seen) : kelwire(node) {
    m_wireMap["analog_in_b"] = std::make_shared<testreader>("b", seen);
    m_wireMap["analog_in_a"] = std::make_shared<testreader>("a", seen);
    m_wireMap["digital_out_set"] = std::make_shared<testsettable>(node, this, seen);
    m_wireMap["int_out_both"] = std::make_shared<testboth>(node, this, "both", seen);
    m_wireMap["analog_in_plain"] = std::make_shared<genericwire>(KEL_ChannelAnalog, KEL_ChannelIn);
  }
  // Without sub-wires.
  explicit testwire(KELHardware* node) : kelwire(node) {}
  testwire(KELHardware* node, KELChannelDataType type, KELChannelDataDirection direction)
      : kelwire(node, type, direction) {}

  std::vector<DataUpdateSubscription> subscriptions() override { return m_subscriptions; }
  KEL_Error configure() override {
    // Counted before the result is returned, so a configure that a test makes fail through
    // configureResult is counted as well.
    ++configures;
    return configureResult.load();
  }
  // Keeps the text alone, in a journal separate from the one the sub-wires write to.
  bool ProcessDeviceEvent(DeviceEvent* event) override {
    events.add(event->text);
    return true;
  }
  void enterConfiguration(const std::string& name, const channelPtr& c) {
    m_configurations[name] = c;
  }
  // Replaces the whole list. subscriptions() hands out a copy of it on every call, so it has to be
  // set before the wire is asked.
  void subscribe(std::vector<DataUpdateSubscription> subscriptions) {
    m_subscriptions = std::move(subscriptions);
  }
  using kelwire::findNode;

  // Atomic, so a test can poll the counters or change the result while another thread calls the
  // wire.
  std::atomic<int> configures{0};
  std::atomic<KEL_Error> configureResult{None};
  std::atomic<int> statuses{0};
  journal events;

 protected:
  // Counts the calls and ignores the status they carry.
  void updateStatus(DeviceStatus) override { ++statuses; }

 private:
  std::vector<DataUpdateSubscription> m_subscriptions;
};

// Lines go only to the engine hook, where the tests read them.
class loglines {
 public:
  // The old lines are cleared before the hook goes in, so a test starts from an empty list. Hook
  // and lines are shared by the whole process: with two of these objects alive, the first one
  // destroyed takes the hook away from the other.
  loglines() {
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    LogLines::clear();
    setEngineLogHook(&LogLines::hook);
  }
  ~loglines() { setEngineLogHook(nullptr); }
  std::vector<std::string> all() const { return LogLines::all(); }
  // A refused write's line cut to why.
  std::vector<std::string> reasons() const { return LogLines::reasons(); }
  void clear() { LogLines::clear(); }
};

}  // namespace wiretest
