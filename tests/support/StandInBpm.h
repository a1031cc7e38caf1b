// A stand-in for the beam position monitor IDevice (kind code 1): element
// "testbpm" with the one sub-wire "variant_in_channels" on which the monitor
// publishes its 32 strip values. Its channels need type="bpm" on the element.
#pragma once

#include <memory>
#include <string>

#include "core/interpreterdevice.h"

namespace testsupport {

class StandInBpm : public interpreter_X5::interpreterdevice {
 public:
  explicit StandInBpm(const std::string& name) : interpreterdevice(name, BPM) {
    m_wireMap["variant_in_channels"] = std::make_shared<interpreter_X5::wire>(
        "variant_in_channels", KEL_ChannelVariant, KEL_ChannelIn);
  }

  // Publishes values as the monitor would.
  void publish(const VantorDDS::FloatSeq& values) {
    VantorDDS::PropertyValue v;
    v.floatValueSeq(values);
    m_wireMap["variant_in_channels"]->updateChannels(v);
  }

  static void registerKind() {
    static const interpreterdevice::kindregistration s_kind(
        "testbpm",
        [](interpreter_X5::channels::channelTable&, const std::string& name, const XMLNode&) {
          return interpreter_X5::idevicelist{std::make_shared<StandInBpm>(name)};
        });
  }
};

}  // namespace testsupport
