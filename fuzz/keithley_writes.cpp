// Client writes to the source-measure unit in any order and with any values
// (NaN, infinities, huge or tiny numbers, any bytes as a free command), on a
// GPIB layer whose library is absent: every write formats its command and
// calls the layer, each call fails with ERR, the error channel says so, and
// the written channel reads back what was written. Nothing may trap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "core/channels.h"
#include "instruments/gpib/gpib.h"
#include "instruments/gpib/keithley.h"

using namespace interpreter_X5;

namespace {

gpib::library& absentBus() {
  static gpib::library bus({"libgpib-absent-while-fuzzing.so.0"});
  return bus;
}

struct rig {
  std::shared_ptr<keithley> device = std::make_shared<keithley>("smu", 0, 1, absentBus());
  std::map<std::string, channels::channelPtr> channels;

  rig() {
    const struct {
      const char* wire;
      KELChannelDataType type;
      KELChannelDataDirection direction;
    } wires[] = {
        {"int_out_sourcemode", KEL_ChannelInteger, KEL_ChannelOut},
        {"analog_out_sourcelevel", KEL_ChannelAnalog, KEL_ChannelOut},
        {"analog_out_compliancevoltage", KEL_ChannelAnalog, KEL_ChannelOut},
        {"digital_out_initiate", KEL_ChannelDigital, KEL_ChannelOut},
        {"string_out_command", KEL_ChannelString, KEL_ChannelOut},
        {"digital_in_error", KEL_ChannelDigital, KEL_ChannelIn},
    };
    for (const auto& w : wires) {
      auto c = std::make_shared<channels::channel>(w.wire, w.wire, "smu", "keithley", "", w.type,
                                                   w.direction);
      device->addChannel(c.get());
      channels[w.wire] = c;
    }
  }
  ~rig() {
    for (auto& entry : channels) device->removeChannel(entry.second.get());
  }
};

// Past the channel's limit checks, as a write of any kind would come.
VantorDDS::PropertyValue number(float f) {
  VantorDDS::PropertyValue v;
  v.floatValue(f);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rig r;
  channels::channel& error = *r.channels.at("digital_in_error");
  VantorDDS::PropertyValue yes;
  yes.booleanValue(true);
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++] % 5;
    uint32_t raw = 0;
    const size_t n = std::min<size_t>(4, size - at);
    std::memcpy(&raw, data + at, n);
    float f;
    std::memcpy(&f, &raw, sizeof f);
    switch (op) {
      case 0:
        at += n;
        r.channels.at("int_out_sourcemode")->setIntValue(static_cast<int32_t>(raw));
        break;
      case 1:
        at += n;
        r.channels.at("analog_out_sourcelevel")->setValue(number(f));
        break;
      case 2:
        at += n;
        r.channels.at("analog_out_compliancevoltage")->setValue(number(f));
        break;
      case 3: {
        at += 1;
        error.update(yes);
        r.channels.at("digital_out_initiate")->setBooleanValue((raw & 1) != 0);
        if (error.booleanValue()) std::abort();  // no library: every call fails
        break;
      }
      case 4: {
        const size_t length = std::min<size_t>(raw & 0xFF, size - std::min(size, at + 1));
        const std::string text(reinterpret_cast<const char*>(data + std::min(size, at + 1)),
                               length);
        at += 1 + length;
        error.update(yes);
        r.channels.at("string_out_command")->setStringValue(text);
        // A channel's text ends at its first NUL.
        if (r.channels.at("string_out_command")->stringValue() != text.substr(0, text.find('\0')))
          std::abort();
        if (error.booleanValue()) std::abort();
        break;
      }
    }
  }
  return 0;
}
