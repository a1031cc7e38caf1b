/*
 * Maps a J84's records and run state onto named channels, and writes to those channels back onto
 * the device. Records come in through j84statehandler, which passes them to the owning j84wire;
 * that publishes the values to its sub-wires and keeps the latest configuration and test-pulse
 * records. A write goes through j84outwire::serviceSetConst, which takes snapshots of those
 * records, lets the sub-wire's apply change the copies, and sends what differs. Settings therefore
 * cannot be written until the device has reported the records the sub-wire needs.
 */
#include "wires/j84wire.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "wires/deviceevent.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

// The cast checks the node's real class; a node that is no J84 gives an empty pointer in place of
// a wire.
const vantorservice::devicewireregistration s_j84(KEL_J84, [](KELHardware* node) {
  J84* device = dynamic_cast<J84*>(node);
  return device ? std::make_shared<j84wire>(device) : std::shared_ptr<j84wire>();
});

const char* const kConfigurationError = "Error setting J84 configuration";
const char* const kPulseError = "Error setting J84 pulse configuration";
const char* const kNoConfiguration =
    "Error setting J84 configuration - J84VariableConfiguration has not been received yet";
const char* const kNoPulseConfiguration =
    "Error setting J84 configuration - J84TestPulseConfiguration has not been received yet";

// The constructor registers the sub-wires from these tables and the record methods publish through
// them, so a name changed here stays the same on both sides. Position i in each table is detector
// channel i, shown to clients as i + 1. Names written out as literals, such as "int_out_trig_buf",
// have to be changed in both places.
const char* const kCounts[4] = {"int_in_counts_1", "int_in_counts_2", "int_in_counts_3",
                                "int_in_counts_4"};
const char* const kRates[4] = {"analog_in_rate_1", "analog_in_rate_2", "analog_in_rate_3",
                               "analog_in_rate_4"};
const char* const kBiasIn[4] = {"analog_in_bias_1", "analog_in_bias_2", "analog_in_bias_3",
                                "analog_in_bias_4"};
const char* const kPolarity[4] = {"digital_out_polarity_1", "digital_out_polarity_2",
                                  "digital_out_polarity_3", "digital_out_polarity_4"};
const char* const kPulseEnable[4] = {"digital_out_pulse_enable_1", "digital_out_pulse_enable_2",
                                     "digital_out_pulse_enable_3", "digital_out_pulse_enable_4"};
const char* const kLowLimit[4] = {"analog_out_low_limit_1", "analog_out_low_limit_2",
                                  "analog_out_low_limit_3", "analog_out_low_limit_4"};
const char* const kHighLimit[4] = {"analog_out_high_limit_1", "analog_out_high_limit_2",
                                   "analog_out_high_limit_3", "analog_out_high_limit_4"};
const char* const kBiasOut[4] = {"analog_out_bias_1", "analog_out_bias_2", "analog_out_bias_3",
                                 "analog_out_bias_4"};

// The integer outputs, in the order the constructor makes them.
struct introw {
  const char* name;
  j84intoutwire::iotype kind;
};
const introw kIntegers[] = {
    {"int_out_accum_mode", j84intoutwire::accumulate},
    {"int_out_trig_buf", j84intoutwire::buffersize},
    {"int_out_trig_bur", j84intoutwire::burstcount},
    {"int_out_trig_mode", j84intoutwire::triggermode},
    {"int_out_trig_source_start", j84intoutwire::startsource},
    {"int_out_trig_source_stop", j84intoutwire::stopsource},
    {"int_out_trig_source_pause", j84intoutwire::pausesource},
    {"int_out_pulse_period", j84intoutwire::pulseperiod},
    {"int_out_pulse_width", j84intoutwire::pulsewidth},
};

const double kNanosecondsPerSecond = 1e9;

// A device time in seconds, both fields counted.
double seconds(const KEL_RPC::timespec& t) { return t.tv_sec + t.tv_nsec / kNanosecondsPerSecond; }

// Seconds truncated to whole nanoseconds, split into a normalised time;
// false for a negative or non-finite value or one past the seconds field.
bool timeFromSeconds(double value, KEL_RPC::timespec* t) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. The upper bound is 2147483648, itself excluded, because tv_sec is stored as a signed
  // 32-bit number.
  if (!(value >= 0 && value < static_cast<double>(INT32_MAX) + 1)) return false;
  const double ns = std::trunc(value * kNanosecondsPerSecond);
  // The range test keeps the product below about 2.15e18, which fits 64 bits. For example, 1.5
  // becomes 1500000000 ns, which the division splits into 1 s and 500000000 ns.
  const int64_t whole = static_cast<int64_t>(ns);
  const int64_t perSecond = static_cast<int64_t>(kNanosecondsPerSecond);
  t->tv_sec = static_cast<int32_t>(whole / perSecond);
  t->tv_nsec = static_cast<int32_t>(whole % perSecond);
  return true;
}

}  // namespace

// ------------------------------------------------------------ j84wire

j84wire::j84wire(J84* const device) : kelwire(device), m_j84(device) {
  auto add = [&](const std::string& name, std::shared_ptr<wire> sub) { m_wireMap[name] = sub; };
  auto plain = [&](const std::string& name, KELChannelDataType type) {
    // These inputs take no part in decoding; their values come from the updateSubwire calls in
    // updateStatus, data and auxReadbacks, which find them by name.
    add(name, std::make_shared<genericwire>(type, KEL_ChannelIn));
  };
  // This sub-wire carries the j84statehandler through which the device's records reach this wire's
  // data, configuration and read-back methods.
  add("j84_state", std::make_shared<j84statewire>(this));
  plain("digital_in_running", KEL_ChannelDigital);
  plain("digital_in_paused", KEL_ChannelDigital);
  plain("digital_in_stopped", KEL_ChannelDigital);
  for (const char* name : kCounts) plain(name, KEL_ChannelInteger);
  for (const char* name : kRates) plain(name, KEL_ChannelAnalog);
  for (const char* name : kBiasIn) plain(name, KEL_ChannelAnalog);
  // The index 0 names no detector channel here, but it must still be a valid one, because
  // j84digitaloutwire::apply uses it to index the limits before it looks at the kind.
  add("digital_out_initiate",
      std::make_shared<j84digitaloutwire>(device, this, j84digitaloutwire::initiate, 0));
  for (int i = 0; i < 4; ++i)
    add(kPolarity[i],
        std::make_shared<j84digitaloutwire>(device, this, j84digitaloutwire::polarity, i));
  for (int i = 0; i < 4; ++i)
    add(kPulseEnable[i],
        std::make_shared<j84digitaloutwire>(device, this, j84digitaloutwire::pulseenable, i));
  for (const introw& row : kIntegers)
    add(row.name, std::make_shared<j84intoutwire>(device, this, row.kind));
  for (int i = 0; i < 4; ++i)
    add(kLowLimit[i],
        std::make_shared<j84floatoutwire>(device, this, j84floatoutwire::lowlimit, i));
  for (int i = 0; i < 4; ++i)
    add(kHighLimit[i],
        std::make_shared<j84floatoutwire>(device, this, j84floatoutwire::highlimit, i));
  for (int i = 0; i < 4; ++i)
    add(kBiasOut[i], std::make_shared<j84floatoutwire>(device, this, j84floatoutwire::bias, i));
  add("analog_out_period",
      std::make_shared<j84floatoutwire>(device, this, j84floatoutwire::period, 0));
}

j84wire::j84wire(J84* const device, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(device, type, direction), m_j84(device) {}

std::vector<DataUpdateSubscription> j84wire::subscriptions() {
  return {{J84::kDataType, KEL_Rate50ms},
          {J84::kAuxiliaryReadbacksType, KEL_Rate50ms},
          {KEL_DataDeviceEvent, KEL_RateOnChange},
          {J84::kVariableConfigurationType, KEL_RateOnChange},
          {J84::kTestPulseConfigurationType, KEL_RateOnChange}};
}

KEL_Error j84wire::configure() { return None; }

bool j84wire::ProcessDeviceEvent(DeviceEvent* event) {
  logDeviceEvent(std::string("[J84 ") + device()->deviceName(), *event);
  return true;
}

void j84wire::updateStatus(DeviceStatus status) {
  // Each bit is shown on its own channel, with no check that just one is set. A status of 0x20000
  // has bit 17 alone, so paused shows true and the other two false.
  updateSubwire("digital_in_running", (status.status & (1u << 16)) != 0);
  updateSubwire("digital_in_paused", (status.status & (1u << 17)) != 0);
  updateSubwire("digital_in_stopped", (status.status & (1u << 18)) != 0);
}

void j84wire::data(const J84Data* const record) {
  if (!m_samples.fresh(&record->time, sizeof record->time)) return;
  // Counts go out before the duration is looked at, so they are shown even for a sample that gives
  // no rate.
  for (int i = 0; i < 4; ++i) updateSubwire(kCounts[i], static_cast<int>(record->counts[i]));
  const double duration = seconds(record->duration);
  // Without a positive duration there is nothing to divide by; the rate channels are then left as
  // they were.
  if (!(duration > 0)) return;
  // The division is done in double and narrowed at the end: 500 counts over 0 s and 250000000 ns
  // give 500 / 0.25 = 2000 per second.
  for (int i = 0; i < 4; ++i)
    updateSubwire(kRates[i], static_cast<float>(record->counts[i] / duration));
}

void j84wire::auxReadbacks(const J84AuxiliaryReadbacks* const record) {
  for (int i = 0; i < 4; ++i) updateSubwire(kBiasIn[i], record->hvVoltage[i]);
}

void j84wire::configuration(const J84VariableConfiguration* const record,
                            const uint64_t* copiedAt) {
  // Both reports and accepted writes come through here, so the output channels are refreshed the
  // same way for either. j84statehandler passes no generation; serviceSetConst passes the one from
  // its snapshot.
  m_configuration.publish(*record, copiedAt, [this](const J84VariableConfiguration& c, bool) {
    updateSubwire("int_out_accum_mode", static_cast<int>(c.accumulate));
    updateSubwire("int_out_trig_buf", static_cast<int>(c.bufferSize));
    updateSubwire("int_out_trig_bur", static_cast<int>(c.burstCount));
    updateSubwire("int_out_trig_mode", static_cast<int>(c.triggerMode));
    updateSubwire("int_out_trig_source_start", static_cast<int>(c.startSource));
    updateSubwire("int_out_trig_source_stop", static_cast<int>(c.stopSource));
    updateSubwire("int_out_trig_source_pause", static_cast<int>(c.pauseSource));
    for (int i = 0; i < 4; ++i) updateSubwire(kLowLimit[i], c.discriminatorLow[i]);
    for (int i = 0; i < 4; ++i) updateSubwire(kHighLimit[i], c.discriminatorHigh[i]);
    for (int i = 0; i < 4; ++i) updateSubwire(kBiasOut[i], c.hvVolts[i]);
    // The channel shows the period as a float, so it can carry fewer digits than the time the
    // device holds. Writes start from the cached record, not from this value, and so do not lose
    // them.
    updateSubwire("analog_out_period", static_cast<float>(seconds(c.period)));
    // The record has no polarity field in use here: polarity is read from the sign of the low
    // limit alone. A low limit of -0.2 shows false; 0.2 and 0 show true.
    for (int i = 0; i < 4; ++i) updateSubwire(kPolarity[i], !(c.discriminatorLow[i] < 0));
  });
}

void j84wire::pulseConfiguration(const J84TestPulseConfiguration* const record,
                                 const uint64_t* copiedAt) {
  m_pulseConfiguration.publish(*record, copiedAt, [this](const J84TestPulseConfiguration& c, bool) {
    updateSubwire("int_out_pulse_period", static_cast<int>(c.periodNs));
    updateSubwire("int_out_pulse_width", static_cast<int>(c.widthNs));
    for (int i = 0; i < 4; ++i) updateSubwire(kPulseEnable[i], c.enable[i] != 0);
  });
}

void j84wire::database(const RTDatabase* const) {}

// ------------------------------------------------------------ state sub-wire

bool j84statehandler::ProcessTimesliceDatabase(RTDatabase* database) {
  m_owner->database(database);
  return true;
}

bool j84statehandler::ProcessData(J84Data* data) {
  m_owner->data(data);
  return true;
}

// The handler's calls leave out the generation, which marks the record as the device's own report
// and not the copy of a write.
bool j84statehandler::ProcessVariableConfiguration(J84VariableConfiguration* configuration) {
  m_owner->configuration(configuration);
  return true;
}

bool j84statehandler::ProcessTestPulseConfiguration(J84TestPulseConfiguration* configuration) {
  m_owner->pulseConfiguration(configuration);
  return true;
}

bool j84statehandler::ProcessAuxiliaryReadbacks(J84AuxiliaryReadbacks* readbacks) {
  m_owner->auxReadbacks(readbacks);
  return true;
}

j84statewire::j84statewire(j84wire* owner)
    : kelreaderwire(KEL_ChannelNoType, KEL_ChannelNoDirection, owner) {}

// ------------------------------------------------------------ settable sub-wires

j84outwire::j84outwire(KELChannelDataType type, J84* device, j84wire* owner, int iotype, int index)
    : kelsettablewire(type, KEL_ChannelOut, device, owner), m_iotype(iotype), m_index(index) {}

void j84outwire::serviceSetConst(const channel& c) {
  // The snapshot pairs the record with its generation. The shared pointer keeps this record alive
  // if a newer one arrives during the write, so the comparison below is still made against the
  // record the copy came from.
  const auto cached = m_owner->configurationSnapshot();
  if (!cached.record) {
    refuseWrite(kNoConfiguration);
    return;
  }
  const auto cachedPulse = m_owner->pulseSnapshot();
  // The digital and integer kinds need both records whichever field they edit, so a polarity write
  // also waits for the first test-pulse report. The float kinds need the configuration alone.
  if (withPulse() && !cachedPulse.record) {
    refuseWrite(kNoPulseConfiguration);
    return;
  }
  // The edits go into local copies because the cached record is const and shared with other
  // threads; a refused write thus leaves the cache as it was.
  J84VariableConfiguration configuration = *cached.record;
  // The zeroed record is a placeholder for the float kinds, which never edit, compare or send it.
  J84TestPulseConfiguration pulse =
      cachedPulse.record ? *cachedPulse.record : J84TestPulseConfiguration{};
  bool done = false;
  if (const char* failure = apply(c, configuration, pulse, &done)) {
    refuseWrite(failure);
    return;
  }
  // The sub-wire has already sent its own command, so neither record is to follow.
  if (done) return;

  // Both records are made of 32-bit fields alone: no padding to compare.
  // Two steps: the test pulse is not sent after a configuration the device
  // refused.
  if (std::memcmp(&configuration, cached.record.get(), sizeof configuration) != 0) {
    if (!commandTaken(kConfigurationError,
                      [&](KEL_Return* r) { return m_device->SetConfiguration(configuration, r); }))
      return;
    // Publishing the accepted copy lets the next write start from it without waiting for the
    // device's report. The generation is the one the copy was taken at, so that a report that
    // arrived in between is not overwritten.
    m_owner->configuration(&configuration, &cached.generation);
  }
  // withPulse has to be tested first: for a float kind the cached pulse record may be null, and
  // memcmp must not be given it. An unchanged copy is not sent.
  if (withPulse() && std::memcmp(&pulse, cachedPulse.record.get(), sizeof pulse) != 0) {
    if (commandTaken(kPulseError,
                     [&](KEL_Return* r) { return m_device->SetTestPulseConfiguration(pulse, r); }))
      m_owner->pulseConfiguration(&pulse, &cachedPulse.generation);
  }
}

j84digitaloutwire::j84digitaloutwire(J84* device, j84wire* owner, iotype kind, int index)
    : j84outwire(KEL_ChannelDigital, device, owner, kind, index) {}

const char* j84digitaloutwire::apply(const channel& c, J84VariableConfiguration& configuration,
                                     J84TestPulseConfiguration& pulse, bool* done) {
  bool value;
  if (!setPointAsBool(c, &value))
    return m_iotype == pulseenable ? kPulseError : kConfigurationError;
  // Bound before the switch for every kind, so m_index must lie in 0 to 3 even where the limits
  // are not used.
  float& low = configuration.discriminatorLow[m_index];
  float& high = configuration.discriminatorHigh[m_index];
  switch (m_iotype) {
    case initiate: {
      // The channel changes only if the device took the command. done is set either way, so a
      // refused initiate does not go on to send a configuration.
      if (commandTaken("Error setting J84 initiate", [&](KEL_Return* r) {
            return value ? m_device->Initiate(r) : m_device->Abort(r);
          }))
        updateChannels(value);
      *done = true;
      break;
    }
    // Only the signs change, never the sizes. Limits of -0.2 and -1.5 become 0.2 and 1.5 when true
    // is written; writing true again alters nothing, so serviceSetConst finds equal records and
    // sends nothing.
    case polarity:
      if (value) {
        if (low < 0) low = -low;
        if (high < 0) high = -high;
      } else {
        if (low > 0) low = -low;
        if (high > 0) high = -high;
      }
      break;
    case pulseenable:
      pulse.enable[m_index] = value ? 1 : 0;
      break;
  }
  return nullptr;
}

// The integer settings belong to the whole device, not to a detector channel, so the index
// argument is ignored and the base gets 0.
j84intoutwire::j84intoutwire(J84* device, j84wire* owner, iotype kind, int)
    : j84outwire(KEL_ChannelInteger, device, owner, kind, 0) {}

// Edits one field of one of the two copies and leaves done alone, so the caller always goes on to
// compare and send. The comparison then finds just the record that holds the changed field.
const char* j84intoutwire::apply(const channel& c, J84VariableConfiguration& configuration,
                                 J84TestPulseConfiguration& pulse, bool*) {
  int32_t value;
  if (!setPointAsInt32(c, &value))
    return m_iotype == pulseperiod || m_iotype == pulsewidth ? kPulseError : kConfigurationError;
  switch (m_iotype) {
    case accumulate:
      configuration.accumulate = value;
      break;
    case pulseperiod:
      pulse.periodNs = value;
      break;
    case pulsewidth:
      pulse.widthNs = value;
      break;
    case buffersize:
      configuration.bufferSize = static_cast<uint32_t>(value);
      break;
    case burstcount:
      configuration.burstCount = static_cast<uint32_t>(value);
      break;
    case triggermode:
      configuration.triggerMode = value;
      break;
    case startsource:
      configuration.startSource = value;
      break;
    case stopsource:
      configuration.stopSource = value;
      break;
    case pausesource:
      configuration.pauseSource = value;
      break;
  }
  return nullptr;
}

j84floatoutwire::j84floatoutwire(J84* device, j84wire* owner, iotype kind, int index)
    : j84outwire(KEL_ChannelAnalog, device, owner, kind, index) {}

const char* j84floatoutwire::apply(const channel& c, J84VariableConfiguration& configuration,
                                   J84TestPulseConfiguration&, bool*) {
  // Handled before the float conversion below, which would round the value. timeFromSeconds writes
  // its result only on success, so a refused period leaves even the copy unchanged.
  if (m_iotype == period) {
    // Read as written, so a double keeps its nanoseconds.
    double written;
    if (!setPointAsNumber(c.setPoint(), &written) ||
        !timeFromSeconds(written, &configuration.period)) {
      return kConfigurationError;
    }
    return nullptr;
  }
  float value;
  if (!setPointAsFloat(c, &value)) return kConfigurationError;
  switch (m_iotype) {
    case highlimit:
      configuration.discriminatorHigh[m_index] = value;
      break;
    case lowlimit:
      // The limit keeps its sign, and the sign of the low limit is what the polarity channel
      // shows. Writing -0.2 to analog_out_low_limit_2 therefore also turns digital_out_polarity_2
      // false once the copy is published.
      configuration.discriminatorLow[m_index] = value;
      break;
    case bias:
      configuration.hvVolts[m_index] = value;
      // The enable follows the voltage, as no channel sets it by itself: 800 switches the
      // channel's high voltage on and 0 switches it off, both in the same configuration.
      configuration.hvEnable[m_index] = value != 0 ? 1 : 0;
      break;
    // Kept so that the switch names every iotype; the early return means it is not reached.
    case period:  // above
      break;
  }
  return nullptr;
}

}  // namespace interpreter_X5
