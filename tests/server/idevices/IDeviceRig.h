// One IDevice of a registered kind with a channel, named as its wire, on
// every wire it declares; and a client handler that keeps every value.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channels.h"
#include "core/wire.h"
#include "core/RuntimeIDeviceFactory.h"
#include "idevices/XMLAOIDevice.h"

namespace idevicetest {

using namespace interpreter_X5;

// Every value a channel was given, in order.
class history : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.push_back(c.value());
  }
  std::vector<VantorDDS::PropertyValue> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<VantorDDS::PropertyValue> values;
    values.swap(m_values);
    return values;
  }

 private:
  std::mutex m_mutex;
  std::vector<VantorDDS::PropertyValue> m_values;
};

// One IDevice of a kind with a channel, named as its wire, on every wire.
class rig {
 public:
  // properties: the element's `properties` children, as text.
  explicit rig(const std::string& kind, const std::string& name = "",
               const std::string& properties = "") {
    idevicelist list;
    const std::string element = "<" + kind + " name='" + (name.empty() ? kind + "_1" : name) +
                                "'><properties>" + properties + "</properties></" + kind + ">";
    if (!RuntimeIDeviceFactory::populateIDeviceList(XMLNode::parseString(element.c_str()), list))
      throw std::string("not registered: " + kind);
    device = std::dynamic_pointer_cast<XMLAOIDevice>(list.at(0));
    for (const std::string& w : device->getWires()) {
      auto c = std::make_shared<channels::channel>(
          w, w, device->name(), kind, "", wireTypeFromName(w, ""), wireDirectionFromName(w, ""));
      device->addChannel(c.get());
      m_channels[w] = c;
    }
    if (m_channels.count("analog_in_state") != 0)
      m_channels.at("analog_in_state")->addClientHandler(&states);
  }
  ~rig() {
    if (m_channels.count("analog_in_state") != 0)
      m_channels.at("analog_in_state")->removeClientHandler(&states);
  }

  channels::channel& operator[](const std::string& wire) { return *m_channels.at(wire); }

  // value: a float for analog wires, 0 or 1 for digital ones.
  void write(const std::string& wire, float value, bool error = false) {
    channels::channel& c = *m_channels.at(wire);
    c.error(error);
    if (c.type() == KEL_ChannelDigital) {
      c.setBooleanValue(value != 0.0f);
    } else {
      c.setFloatValue(value);
    }
    c.error(false);
  }

  // The states published since the last call.
  std::vector<float> published() {
    std::vector<float> out;
    for (const auto& v : states.take()) out.push_back(v.floatValue());
    return out;
  }

  std::shared_ptr<XMLAOIDevice> device;
  history states;

 private:
  std::map<std::string, channels::channelPtr> m_channels;
};

}  // namespace idevicetest
