// Wires for the wire and binding tests: a source that records the client
// writes it was given, and an owner's wire with one such sub-wire per signal,
// as device wires and IDevices build them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/wire.h"

namespace wiretest {

using interpreter_X5::wire;
typedef wire::channel channel;

struct recordingWire : wire {
  using wire::wire;
  std::vector<std::string> writes;
  void serviceSetConst(const channel& c) override { writes.push_back(c.name()); }
};

struct device : interpreter_X5::mainwire {
  explicit device(const std::string& name) : mainwire(name) {}
  std::shared_ptr<recordingWire> addSignal(const std::string& name, int arraySize = 1) {
    auto w = std::make_shared<recordingWire>(name, interpreter_X5::wireTypeFromName(name, ""),
                                             interpreter_X5::wireDirectionFromName(name, ""));
    w->setArraySize(arraySize);
    m_wireMap[name] = w;
    return w;
  }
  device& signal(const std::string& name, int arraySize = 1) {
    addSignal(name, arraySize);
    return *this;
  }
  recordingWire& sub(const std::string& name) {
    return static_cast<recordingWire&>(*subwire(name));
  }
};

}  // namespace wiretest
