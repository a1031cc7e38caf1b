/*
 * Connects a K93 to its channels through sub-wires that the main wire makes and keeps by name.
 * Writes go through one command class, which picks the device call from the channel's name.
 * Incoming records reach handlers: readbacks pass back through the main wire to the interlock
 * input, while time-slice databases are checked for size and age, then published as a fixed-size
 * array.
 */
#include "wires/k93wire.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/interpreterlog.h"
#include "wires/deviceevent.h"
#include "wires/kelrecord.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_k93(KEL_K93, [](KELHardware* node) {
  K93* device = dynamic_cast<K93*>(node);
  return device ? std::make_shared<k93wire>(device) : std::shared_ptr<k93wire>();
});

// The longest time-slice database the channel takes, in bytes.
const uint32_t kLongestDatabase = 1027;

}  // namespace

// ------------------------------------------------------------ k93wire

k93wire::k93wire(K93* device) : kelwire(device), m_k93(device) {
  // These four names must match the strings k93commandwire::serviceSetConst compares; a command
  // wire under another name has its writes refused there.
  m_wireMap["digital_out_interlock_command"] = std::make_shared<k93commandwire>(this, device);
  m_wireMap["digital_out_enabled_command"] = std::make_shared<k93commandwire>(this, device);
  m_wireMap["digital_out_initiate"] = std::make_shared<k93commandwire>(this, device);
  m_wireMap["digital_out_clear_errors"] = std::make_shared<k93commandwire>(this, device);
  m_wireMap["int_in_interlocks"] = std::make_shared<k93readbackwire>(this);
  auto timeslices = std::make_shared<k93rtwire>(this);
  timeslices->setArraySize(k93rtwire::kValues);
  m_wireMap["analog[256]_in_timeslice_data"] = timeslices;
}

k93wire::k93wire(K93* device, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(device, type, direction), m_k93(device) {}

std::vector<DataUpdateSubscription> k93wire::subscriptions() {
  return {{KEL_DataTimesliceRTDatabase, KEL_Rate1ms},
          {KEL_DataDeviceEvent, KEL_RateOnChange},
          {K93::kAuxiliaryReadbacksType, KEL_RateOnChange}};
}

KEL_Error k93wire::configure() { return None; }

bool k93wire::ProcessDeviceEvent(DeviceEvent* event) {
  logDeviceEvent(std::string("[K93 ") + device()->deviceName(), *event);
  return true;
}

void k93wire::AuxiliaryReadbacks(K93AuxiliaryReadbacks* const readbacks) {
  // Drops the low ten bits: a word of 3077 (3 * 1024 + 5) gives state 3.
  const int state = static_cast<int>(readbacks->word >> 10);
  std::shared_ptr<wire> interlocks;
  // A wire built with a channel type and direction adds no sub-wires, so the lookup can fail and
  // nothing is published.
  if (subwire("int_in_interlocks", interlocks)) interlocks->updateChannels(state);
}

// ------------------------------------------------------------ sub-wires

k93commandwire::k93commandwire(k93wire* owner, K93* device)
    : kelsettablewire(KEL_ChannelDigital, KEL_ChannelOut, device, owner) {}

void k93commandwire::serviceSetConst(const channel& c) {
  KEL_Return result;
  bool value;
  // A write holding no number is refused here, not thrown at the writer.
  if (!setPointAsBool(c, &value)) {
    refuseWrite("Error setting K93CommandWire");
    return;
  }
  const std::string name = c.wireName();
  bool answered;
  if (name == "digital_out_interlock_command") {
    answered = m_device->interlockBoard().SetInterlock(value, &result);
  } else if (name == "digital_out_enabled_command") {
    answered = m_device->interlockBoard().SetEnabled(value, &result);
  } else if (name == "digital_out_initiate") {
    // One channel both starts and stops the process: true initiates, false aborts.
    answered = value ? m_device->Initiate(&result) : m_device->Abort(&result);
  } else if (name == "digital_out_clear_errors") {
    // The value plays no part here: any write that holds a number sends the clear.
    answered = m_device->ClearError(&result);
  } else {
    refuseWrite("K93CommandWire ServiceSet() Error: " + name);
    return;
  }
  // A command that never reached the device failed as much as a refused one.
  if (!commandTaken("Error setting K93CommandWire", answered, result)) return;
  // The initiate shows the command the device took.
  if (name == "digital_out_initiate") updateChannels(value);
}

bool k93readbackhandler::ProcessAuxiliaryReadbacks(K93AuxiliaryReadbacks* readbacks) {
  // Goes through the owner, which unpacks the word and finds the sub-wire by name.
  m_owner->AuxiliaryReadbacks(readbacks);
  return true;
}

k93readbackwire::k93readbackwire(k93wire* owner)
    : kelreaderwire(KEL_ChannelAnalog, KEL_ChannelIn, owner, this) {}

bool k93rthandler::ProcessTimesliceDatabase(RTDatabase* database) {
  if (database->length > kLongestDatabase) {
    logMessage("K93 Timeslice Database cannot be more than " + std::to_string(k93rtwire::kValues));
    return false;
  }
  // One older than the one shown, a post that came late, is not shown.
  if (!m_order.notLate(&database->time, sizeof database->time)) return true;
  // Whole floats only, trailing bytes dropped. The size check above keeps the copy within the
  // array: 1027 / 4 is 256, while 1028 would give 257.
  const uint32_t count = database->length / 4;
  timespec stamp{};
  stamp.tv_sec = static_cast<time_t>(static_cast<int64_t>(database->time.tv_sec));
  stamp.tv_nsec = database->time.tv_nsec;
  // Set before the values, so that they are published with the database's own time.
  m_subwire->updateTimestamp(stamp);
  VantorDDS::FloatSeq values;
  values.length(k93rtwire::kValues);  // zeros past the database's values
  // With a length of 40, ten floats are copied and elements 10 to 255 stay zero; a null pointer
  // leaves the whole array zero.
  if (database->values) std::memcpy(values.data(), database->values, count * sizeof(float));
  m_subwire->updateChannels(values);
  return true;
}

k93rtwire::k93rtwire(k93wire* owner)
    : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, owner, this) {}

}  // namespace interpreter_X5
