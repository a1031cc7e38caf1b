/*
 * Serves an R88X device as a set of named sub-wires. Records arriving at the state sub-wire's
 * handler are passed to the owning wire, which caches them and publishes their fields by sub-wire
 * name. Settable sub-wires go the other way: a configuration write copies the cached record,
 * changes it, sends it whole and publishes it once the command is taken, so it needs a
 * configuration to have arrived first. Register writes collect offset, contents and base address
 * in a cached record until the command sub-wire performs the access. Separately, samples can be
 * queued under the buffer lock for callers that fetch them in batches.
 */
#include "wires/r88xwire.h"

#include <chrono>
#include <string>

#include "core/interpreterlog.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

// Registers the factory for this device type when the static object is constructed. A node that is
// not an R88X gives an empty pointer, so the caller must test the result.
const vantorservice::devicewireregistration s_r88x(KEL_R88X, [](KELHardware* node) {
  R88X* device = dynamic_cast<R88X*>(node);
  return device ? std::make_shared<r88xwire>(device) : std::shared_ptr<r88xwire>();
});

const char* const kConfigurationError = "Error setting R88X configuration";
const char* const kNoConfiguration =
    "Error setting R88X configuration - R88XVariableConfiguration has not been received yet";
const char* const kRangeNumber = "Range number not valid";
const char* const kRegisterError = "Error reading or writing register";
const char* const kBufferFull = "R88X data buffer full - oldest samples dropped";

// 32 currents, status, tag, 4 analog inputs, 3 analog outputs and flags: 32 + 1 + 1 + 4 + 3 + 1 =
// 42. It must match the indices filled in data().
const unsigned kDataElements = 42;
const unsigned kRanges = 16;

}  // namespace

// ------------------------------------------------------------ r88xwire

r88xwire::r88xwire(R88X* const device) : kelwire(device), m_r88x(device) {
  struct row {
    const char* name;
    int arraySize;
    std::shared_ptr<kelupdatehandler> sub;
  };
  auto config = [&](KELChannelDataType type, r88xconfigwire::configtype kind) {
    return std::make_shared<r88xconfigwire>(this, device, type, kind);
  };
  auto registers = [&](KELChannelDataType type, r88xregisterwire::registertype kind) {
    return std::make_shared<r88xregisterwire>(this, device, type, kind);
  };
  // The names are the keys updateSubwire is called with elsewhere, so renaming a row means
  // renaming its updates too. Two rows share the range kind: variant_in_range shows all 16 ranges,
  // while variant_out_range_set takes a pair of range number and value.
  const row rows[] = {
      {"variant_in_data", kDataElements, std::make_shared<r88xstatewire>(this)},
      {"variant_in_range", kRanges,
       std::make_shared<r88xconfigwire>(this, device, KEL_ChannelVariant, r88xconfigwire::range,
                                        KEL_ChannelIn)},
      {"digital_out_initiate", 1, std::make_shared<r88xinitiatewire>(this, device)},
      {"int_out_adc_rate", 1, config(KEL_ChannelInteger, r88xconfigwire::adcrate)},
      {"int_out_conversions_per_sample", 1,
       config(KEL_ChannelInteger, r88xconfigwire::conversions)},
      {"digital_out_buffered_acquisition", 1, config(KEL_ChannelDigital, r88xconfigwire::buffered)},
      {"int_out_acquisition_mode", 1, config(KEL_ChannelInteger, r88xconfigwire::acquisitionmode)},
      {"int_out_start_trigger_source", 1, config(KEL_ChannelInteger, r88xconfigwire::startsource)},
      {"int_out_pause_trigger_source", 1, config(KEL_ChannelInteger, r88xconfigwire::pausesource)},
      {"int_out_stop_trigger_source", 1, config(KEL_ChannelInteger, r88xconfigwire::stopsource)},
      {"int_out_stop_count", 1, config(KEL_ChannelInteger, r88xconfigwire::stopcount)},
      {"variant_out_range_set", 2, config(KEL_ChannelVariant, r88xconfigwire::range)},
      {"int_out_register_offset", 1, registers(KEL_ChannelInteger, r88xregisterwire::offset)},
      {"int_out_register_contents", 1, registers(KEL_ChannelInteger, r88xregisterwire::contents)},
      {"digital_out_register_command", 1, registers(KEL_ChannelDigital, r88xregisterwire::command)},
      {"int_out_base_address", 1, registers(KEL_ChannelInteger, r88xregisterwire::baseaddress)},
      {"int_out_burst_count", 1, config(KEL_ChannelInteger, r88xconfigwire::burstcount)},
  };
  for (const row& r : rows) {
    r.sub->setArraySize(r.arraySize);
    m_wireMap[r.name] = r.sub;
  }
}

r88xwire::r88xwire(R88X* const device, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(device, type, direction), m_r88x(device) {}

r88xwire::~r88xwire() = default;

std::vector<DataUpdateSubscription> r88xwire::subscriptions() {
  const DataUpdateSubscription wanted[] = {{R88X::kConfigurationType, KEL_RateOnChange},
                                           {R88X::kOutputType, KEL_RateOnChange},
                                           {R88X::kDataType, KEL_Rate50ms},
                                           {R88X::kAuxiliaryReadbacksType, KEL_Rate50ms},
                                           {R88X::kCalibrationsType, KEL_RateOnChange},
                                           {R88X::kHardwareConfigurationType, KEL_RateOnChange}};
  // The subscriptions are added to the device here, and the returned list is empty so that the
  // caller has none left to add.
  for (const DataUpdateSubscription& s : wanted) m_r88x->AddSubscription(s);
  return {};
}

KEL_Error r88xwire::configure() { return None; }

// Called with the device's own record, where copiedAt is null, and after a write, where it points
// to the generation the written copy was taken at. That lets a record the device reported in
// between win over the older copy.
void r88xwire::configuration(const R88XVariableConfiguration* const record,
                             const uint64_t* copiedAt) {
  m_configuration.publish(
      *record, copiedAt, [this](const R88XVariableConfiguration& c, bool first) {
        // The range set channel takes a pair and mirrors no field of the record, so it gets a
        // two-element array once, with the first configuration, and is left alone afterwards.
        if (first) {
          VantorDDS::FloatSeq none;
          none.length(2);
          updateSubwire("variant_out_range_set", none);
        }
        updateSubwire("int_out_adc_rate", static_cast<int>(c.adcRate));
        updateSubwire("int_out_conversions_per_sample", static_cast<int>(c.conversionsPerSample));
        updateSubwire("digital_out_buffered_acquisition", c.buffered != 0);
        updateSubwire("int_out_acquisition_mode", static_cast<int>(c.acquisition.mode));
        updateSubwire("int_out_start_trigger_source", static_cast<int>(c.startSource));
        updateSubwire("int_out_pause_trigger_source", static_cast<int>(c.pauseSource));
        updateSubwire("int_out_stop_trigger_source", static_cast<int>(c.stopSource));
        updateSubwire("int_out_stop_count", static_cast<int>(c.stopCount));
        updateSubwire("int_out_burst_count", static_cast<int>(c.burstCount));
        VantorDDS::FloatSeq ranges;
        ranges.length(kRanges);
        // Element 0 is range 1: the array counts from zero, while writes to variant_out_range_set
        // number the ranges from 1.
        for (unsigned i = 0; i < kRanges; ++i) ranges[i] = static_cast<float>(c.range[i]);
        updateSubwire("variant_in_range", ranges);
      });
}

void r88xwire::output(const R88XOutput* const record) {
  // The base address is not part of the output record; the record only serves as the occasion to
  // publish the default, and only when set() answers true.
  if (m_output.set(*record)) updateSubwire("int_out_base_address", static_cast<int>(kRegisterBase));
}

// Caches every record but publishes only one whose time the sample gate accepts, so a record
// delivered again does not appear as a new sample.
void r88xwire::data(const R88XData* const record) {
  const R88XData d = *record;
  m_data.set(d);
  if (!m_samples.fresh(&d.time, sizeof d.time)) return;
  VantorDDS::FloatSeq values;
  values.length(kDataElements);
  // Fixed layout that clients index by position: 0 to 31 currents, 32 status, 33 tag, 34 to 37
  // analog inputs, 38 to 40 analog outputs, 41 flags.
  for (unsigned i = 0; i < 32; ++i) values[i] = d.current[i];
  values[32] = intToFloat(static_cast<int32_t>(d.status));
  values[33] = intToFloat(static_cast<int32_t>(d.tag));
  for (unsigned i = 0; i < 4; ++i) values[34 + i] = d.analogIn[i];
  for (unsigned i = 0; i < 3; ++i) values[38 + i] = d.analogOut[i];
  values[41] = intToFloat(static_cast<int32_t>(d.flags));
  updateSubwire("variant_in_data", values);
}

// Caches the register record and shows it on the three integer channels. The status is kept in the
// cache only.
void r88xwire::registerUpdate(const R88XRegister* const record) {
  const R88XRegister r = *record;
  m_register.set(r);
  updateSubwire("int_out_register_offset", static_cast<int>(r.offset));
  updateSubwire("int_out_register_contents", static_cast<int>(r.contents));
  updateSubwire("int_out_base_address", static_cast<int>(r.baseAddress));
}

bool r88xwire::ProcessAuxiliaryReadbacks(const R88XAuxiliaryReadbacks* const record) {
  // Each arriving readback record restarts the status timer, before the record is cached.
  restartStatusTimer();
  m_auxiliaryReadbacks.set(*record);
  return true;
}

R88XAuxiliaryReadbacks r88xwire::auxiliaryReadbacks() const {
  const auto held = m_auxiliaryReadbacks.get();
  // Before the first record the caller gets a value-initialised one, so the result alone does not
  // tell whether any has arrived.
  return held ? *held : R88XAuxiliaryReadbacks{};
}

int16_t r88xwire::setRegisterContents(unsigned address, unsigned value) {
  RegisterValue entry;
  entry.reg = address;
  entry.value = value;
  RegisterContents list;
  list.count = 1;
  // The list only points at the local entry, which therefore has to outlive the call below.
  list.entries = &entry;
  return m_r88x->SetRegisterContents(list);
}

r88xwire::R88XRegister r88xwire::getRegisterContents(unsigned address) {
  RegisterValue entry;
  entry.reg = address;
  RegisterContents list;
  list.count = 1;
  list.entries = &entry;
  KEL_Return result;
  // A node that is not running sends nothing and leaves the result alone.
  result.Status = KEL_Timeout;
  m_r88x->GetRegisterContents(&list, &result);
  R88XRegister r;
  r.status = static_cast<int16_t>(result.Status);
  // Offset and contents are taken only from a successful answer with exactly one entry. Otherwise
  // they keep their defaults, and the status tells the caller why unless the entry count was
  // wrong.
  if (result.Status == None && list.count == 1) {
    r.offset = entry.reg;
    r.contents = entry.value;
  }
  return r;
}

// ------------------------------------------------------------ sample buffer

bool r88xwire::ProcessData(const R88XData* const record) {
  // Copied before the lock is taken, to keep the allocation out of the time other threads wait.
  // The copy is simply dropped when buffering is off.
  auto copy = std::make_shared<const R88XData>(*record);
  bool dropped = false;
  {
    std::lock_guard<std::mutex> guard(m_bufferLock);
    if (!m_buffering) return true;
    m_buffer.push_back(std::move(copy));
    // The newest sample always gets in: one past the limit pushes out the oldest, so the queue
    // never stays above kBufferLimit. The flag limits the log to one message per overflow, until
    // getData or clearDataBuffer resets it.
    if (m_buffer.size() > kBufferLimit) {
      m_buffer.pop_front();
      dropped = !m_overflowLogged;
      m_overflowLogged = true;
    }
  }
  // Waiting and logging are handled after the lock is released, so a woken getData can take it at
  // once.
  m_bufferGrown.notify_all();
  if (dropped) logMessage(kBufferFull);
  return true;
}

void r88xwire::bufferData(bool on) {
  logMessage(on ? "Data buffering enabled" : "Data buffering disabled");
  std::lock_guard<std::mutex> guard(m_bufferLock);
  // Switching off only stops new samples; those already queued stay until fetched or cleared.
  m_buffering = on;
}

bool r88xwire::buffering() const {
  std::lock_guard<std::mutex> guard(m_bufferLock);
  return m_buffering;
}

// Removes up to count of the oldest samples and returns them as separate copies owned by the
// caller, who gives them back through freeData.
std::vector<R88XData*> r88xwire::getData(unsigned count, unsigned timeoutMs) {
  std::unique_lock<std::mutex> guard(m_bufferLock);
  // Returns early once count samples are queued; after the timeout it goes on with what there is,
  // possibly nothing. With 3 queued and 5 asked for, the caller gets 3 after the full wait. A
  // count above kBufferLimit can never be met and waits out the timeout.
  m_bufferGrown.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_buffer.size() >= count; });
  const size_t taken = std::min<size_t>(count, m_buffer.size());
  std::vector<R88XData*> samples;
  samples.reserve(taken);
  for (size_t i = 0; i < taken; ++i) {
    samples.push_back(new R88XData(*m_buffer.front()));
    m_buffer.pop_front();
  }
  // Room in the queue ends the overflow, so the next one is logged again.
  if (m_buffer.size() < kBufferLimit) m_overflowLogged = false;
  return samples;
}

void r88xwire::freeData(std::vector<R88XData*> samples) {
  for (R88XData* sample : samples) delete sample;
}

void r88xwire::clearDataBuffer() {
  std::lock_guard<std::mutex> guard(m_bufferLock);
  m_buffer.clear();
  m_overflowLogged = false;
}

unsigned r88xwire::getDataBufferSize() const {
  std::lock_guard<std::mutex> guard(m_bufferLock);
  return static_cast<unsigned>(m_buffer.size());
}

// ------------------------------------------------------------ state sub-wire

bool r88xstatehandler::ProcessData(R88XData* data) {
  // Feeds the published channels; the sample queue is filled separately by the wire's own
  // ProcessData.
  m_owner->data(data);
  return true;
}

bool r88xstatehandler::ProcessVariableConfiguration(R88XVariableConfiguration* configuration) {
  m_owner->configuration(configuration);
  return true;
}

bool r88xstatehandler::ProcessOutput(R88XOutput* output) {
  m_owner->output(output);
  return true;
}

r88xstatewire::r88xstatewire(r88xwire* owner)
    : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, owner) {}

// ------------------------------------------------------------ settable sub-wires

r88xconfigwire::r88xconfigwire(r88xwire* owner, R88X* device, KELChannelDataType type,
                               configtype kind, KELChannelDataDirection direction)
    : kelsettablewire(type, direction, device, owner), m_kind(kind) {}

void r88xconfigwire::serviceSetConst(const channel& c) {
  // The snapshot pairs the record with its generation. Since the device takes only the whole
  // record, a write without a cached one would have no values for the other fields and is refused.
  const auto cached = m_owner->configurationSnapshot();
  if (!cached.record) {
    refuseWrite(kNoConfiguration);
    return;
  }
  R88XVariableConfiguration copy = *cached.record;
  int32_t value = 0;
  // Range is left out of the integer check because it carries a pair, which its own case parses.
  bool flag = false;
  // A value that does not fit the field is refused: nothing is sent.
  const bool integer = m_kind != buffered && m_kind != range && m_kind != unused;
  if ((integer && !setPointAsInt32(c, &value)) ||
      (m_kind == buffered && !setPointAsBool(c, &flag))) {
    refuseWrite(kConfigurationError);
    return;
  }
  switch (m_kind) {
    case adcrate:
      copy.adcRate = static_cast<uint32_t>(value);
      break;
    case conversions:
      copy.conversionsPerSample = static_cast<uint32_t>(value);
      break;
    case buffered:
      copy.buffered = flag ? 1 : 0;
      break;
    case acquisitionmode:
      copy.acquisition.mode = value;
      break;
    case startsource:
      copy.startSource = value;
      break;
    case pausesource:
      copy.pauseSource = value;
      break;
    case stopsource:
      copy.stopSource = value;
      break;
    case stopcount:
      copy.stopCount = static_cast<uint32_t>(value);
      break;
    case burstcount:
      copy.burstCount = static_cast<uint32_t>(value);
      break;
    // Changes no field, so the cached record is sent as it stands.
    case unused:
      break;
    case range: {
      std::vector<double> pair;
      if (!setPointAsNumbers(c, &pair) || pair.size() < 2) {
        refuseWrite(std::string(kConfigurationError) + " - " + c.wireName() +
                    " needs a range number and a value");
        return;
      }
      // The pair is range number, then value. -1 sets all 16 ranges; 1 to 16 sets one, with any
      // fraction cut off, so 2.7 means range 2 and index 1. 0, 16.5 and NaN fail both tests and
      // are refused.
      const double n = pair[0];
      if (n == -1.0 || (n >= 1.0 && n <= 16.0)) {
        int32_t v;
        if (!truncatedInt32(pair[1], &v)) {
          refuseWrite(kConfigurationError);
          return;
        }
        if (n == -1.0) {
          for (int32_t& r : copy.range) r = v;
        } else {
          copy.range[static_cast<int>(n) - 1] = v;
        }
      } else {
        // Refused whole: nothing is sent for it.
        refuseWrite(kRangeNumber);
        return;
      }
      break;
    }
  }
  // The copy is published only when the device takes the command, so a failed write leaves cache
  // and channels as they were. The generation drops it if the device reported its configuration
  // meanwhile.
  if (commandTaken(kConfigurationError,
                   [&](KEL_Return* r) { return m_device->SetConfiguration(copy, r); }))
    m_owner->configuration(&copy, &cached.generation);
}

r88xinitiatewire::r88xinitiatewire(r88xwire* owner, R88X* device)
    : kelsettablewire(KEL_ChannelDigital, KEL_ChannelOut, device, owner) {}

void r88xinitiatewire::serviceSetConst(const channel& c) {
  bool start;
  if (!setPointAsBool(c, &start)) {
    refuseWrite();
    return;
  }
  // True initiates and false aborts. The channel takes the new value only after the device accepts
  // the command, so a failure keeps the old one.
  if (!commandTaken("Error setting R88X initiate", [&](KEL_Return* r) {
        return start ? m_device->Initiate(r) : m_device->Abort(r);
      }))
    return;
  updateChannels(start);
}

r88xregisterwire::r88xregisterwire(r88xwire* owner, R88X* device, KELChannelDataType type,
                                   registertype kind)
    : kelsettablewire(type, KEL_ChannelOut, device, owner), m_kind(kind) {}

void r88xregisterwire::serviceSetConst(const channel& c) {
  // Offset, contents and base address writes change only the cached record; the command sub-wire
  // is what reaches the device, so clients set those first.
  auto held = m_owner->reg();
  if (!held) {
    // With nothing cached yet, a record with the default base address is published first, so a
    // client can write the registers in any order from the start.
    r88xwire::R88XRegister first;
    first.baseAddress = r88xwire::kRegisterBase;
    m_owner->registerUpdate(&first);
    held = m_owner->reg();
  }
  r88xwire::R88XRegister r = *held;
  int32_t value = 0;
  bool write = false;
  if ((m_kind == command && !setPointAsBool(c, &write)) ||
      (m_kind != command && !setPointAsInt32(c, &value))) {
    refuseWrite(kRegisterError);
    return;
  }
  switch (m_kind) {
    case offset:
      r.offset = static_cast<uint32_t>(value);
      break;
    case contents:
      r.contents = static_cast<uint32_t>(value);
      break;
    case baseaddress:
      r.baseAddress = static_cast<uint32_t>(value);
      break;
    case command: {
      // Unsigned 32-bit sum of the cached parts: offset 0x10 on base 0x1000 accesses 0x1010.
      const uint32_t address = r.offset + r.baseAddress;
      if (write) {
        r.status = m_owner->setRegisterContents(address, r.contents);
      } else {
        // Only contents and status are taken over. The returned offset is the full address, and
        // storing it would add the base a second time on the next access.
        const r88xwire::R88XRegister read = m_owner->getRegisterContents(address);
        r.contents = read.contents;
        r.status = read.status;
      }
      // Only the device's own (negative) codes are logged; any code means the
      // access did not happen.
      if (r.status < 0)
        refuseWrite(kRegisterError);
      else if (r.status != 0)
        refuseWrite(std::string(kRegisterError) + ": code " + std::to_string(r.status));
      break;
    }
  }
  // Reached after a failed access too, so its status is cached with the record.
  m_owner->registerUpdate(&r);
}

}  // namespace interpreter_X5
