/*
 * Mirrors an R36 device as named sub-wires and turns writes to them into device commands. Device
 * records come in through the handlers to r36wire, which caches those that writes are built from
 * and spreads their fields over the sub-wires by name. A record write copies the cached record,
 * changes its part, sends the copy and, once it is taken, feeds it back through the method that
 * also handles device reports; before the first record arrives such writes are refused. Samples
 * also gather in one block under m_blockLock, published when it is full or, from the worker's
 * timer, when samples pause.
 */
#include "wires/r36wire.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/interpreterlog.h"
#include "wires/deviceevent.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

// A node of another type makes the cast null, and the factory then hands back an empty pointer.
const vantorservice::devicewireregistration s_r36(KEL_R36, [](KELHardware* node) {
  R36* device = dynamic_cast<R36*>(node);
  return device ? std::make_shared<r36wire>(device) : std::shared_ptr<r36wire>();
});

const char* const kNoOutput = " - R36Output has not been received yet";
const char* const kNoConfiguration = " - R36VariableConfiguration has not been received yet";
const char* const kNoPidSetup = " - R36PidSetup has not been received yet";
const char* const kPidFailed = "Error setting R36 pid parameters";
const char* const kConfigurationFailed = "Error setting R36 configuration";
const char* const kCalibrationFailed = "Error setting R36 calibration";
const char* const kRegisterFailed = "Error reading or writing register";

// One write of a settable sub-wire: a copy of the cached record, edited
// (false: the value was refused), sent, and read back once the device
// took it, unless the device reported the record while it was sent.
template <class Snapshot, class Edit, class Send, class Readback>
void writeRecord(const Snapshot& cached, const std::string& missing, const char* failed,
                 Edit&& edit, Send&& send, Readback&& readback) {
  // The device takes the record as a whole, so without a cached one there would be no values for
  // the fields this write does not touch.
  if (!cached.record) {
    refuseWrite(missing);
    return;
  }
  // The edit works on a copy, so a refused value or a failed command leaves the cached record as
  // it was.
  auto copy = *cached.record;
  if (!edit(copy)) {
    refuseWrite(failed);
    return;
  }
  // Returning here keeps a record the device did not take out of the cache and off the channels.
  if (!commandTaken(failed, [&](KEL_Return* r) { return send(copy, r); })) return;
  // The generation belongs to the snapshot the copy was made from; it is what lets publish()
  // notice a device report that came in during the send.
  readback(&copy, &cached.generation);
}

// Words 5 to 21 of a sample.
void sampleValues(const R36Data& d, float* out) {
  // This order is the layout of both the variant vector and each sample in the block: current at 0
  // to 3, sensor at 4 to 7, position at 8 and 9, analogIn at 10 and 11, spare at 12 to 15, bias at
  // 16. The caller must provide room for these 17 floats.
  for (unsigned i = 0; i < 4; ++i) {
    out[i] = d.current[i];
    out[4 + i] = d.sensor[i];
    out[12 + i] = d.spare[i];
  }
  out[8] = d.xPosition;
  out[9] = d.yPosition;
  out[10] = d.analogIn[0];
  out[11] = d.analogIn[1];
  out[16] = d.bias;
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of the pointer
// matters: bytes 1, 2, 0, 0 give 513. Each byte is widened to unsigned before its shift, which
// keeps a top byte of 128 or more out of a sign bit.
uint32_t le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

float leFloat(const uint8_t* at) {
  const uint32_t bits = le32(at);
  float f;
  // Copies the bits as they are; reading them through a cast pointer would break the language's
  // aliasing rules.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// ------------------------------------------------------------ r36wire

r36wire::r36wire(R36* const device) : kelwire(device), m_r36(device), m_worker(1) {
  // Sized once to its full length, because bufferSample() writes at computed offsets and does not
  // grow the block.
  m_block.length(kBlockSize);
  typedef r36datawire dw;
  auto data = [&](const char* name, dw::r36wiretype kind, int index, int size = 1) {
    auto w = std::make_shared<r36datawire>(device, this, kind, index);
    w->setArraySize(size);
    m_wireMap[name] = w;
    return w;
  };
  auto add = [&](const char* name, std::shared_ptr<wire> w) { m_wireMap[name] = std::move(w); };
  add("r36_state", std::make_shared<r36statewire>(this));
  data("analog_in_1", dw::analogin, 0);
  data("analog_in_2", dw::analogin, 1);
  const char* const currents[] = {"analog_in_current_1", "analog_in_current_2",
                                  "analog_in_current_3", "analog_in_current_4"};
  const char* const channels[] = {"analog_in_channel_1", "analog_in_channel_2",
                                  "analog_in_channel_3", "analog_in_channel_4"};
  for (int i = 0; i < 4; ++i) data(currents[i], dw::current, i);
  for (int i = 0; i < 4; ++i) data(channels[i], dw::channel, i);
  data("analog_in_x_pos", dw::xpos, 0);
  data("analog_in_y_pos", dw::ypos, 0);
  data("analog_in_bias", dw::bias, 0);
  data("variant_in_data", dw::variant, 0, kSampleValues);
  // No data sub-wire stands behind these two; database() fills them by name from the timeslice.
  for (const char* name : {"analog_in_process_value", "analog_in_process_target"})
    add(name, std::make_shared<genericwire>(KEL_ChannelAnalog, KEL_ChannelIn));
  for (const char* name :
       {"string_in_firmware", "string_in_fpga", "string_in_serial_num", "string_in_software_rev",
        "string_in_secondary_fpga", "string_in_rtp_rev", "string_in_hardware_rev"})
    add(name, std::make_shared<genericwire>(KEL_ChannelString, KEL_ChannelIn));
  // Kept in a member as well as in the map, since publishBlockLocked() updates it directly.
  m_blockWire = data("analog[4081]_in_buffered_variant_data", dw::buffered, 0, kBlockSize);

  const char* const ranges[] = {"int_out_range_1", "int_out_range_2", "int_out_range_3",
                                "int_out_range_4"};
  for (int i = 0; i < 4; ++i) add(ranges[i], std::make_shared<r36rangewire>(device, i, this));
  add("int_out_monitor", std::make_shared<r36monitorwire>(device, this));
  const char* const outs[] = {"analog_out_1", "analog_out_2", "analog_out_3", "analog_out_4"};
  for (int i = 0; i < 4; ++i) add(outs[i], std::make_shared<r36dacwire>(device, i, this));
  const char* const pid[] = {
      "analog_out_dac_low_limit",     "analog_out_dac_high_limit", "analog_out_kp", "analog_out_ki",
      "analog_out_low_current_limit", "analog_out_reference"};
  // The index selects the field in r36analogoutwire::serviceSetConst(), so the names here and the
  // fields there must stay in the same order: 2 is kp in both.
  for (int i = 0; i < 6; ++i) add(pid[i], std::make_shared<r36analogoutwire>(device, this, i));
  add("int_out_servo_period", std::make_shared<r36intoutwire>(device, this, 8));
  add("int_out_servo_mode", std::make_shared<r36intoutwire>(device, this, 9));
  add("digital_out_servo_enable", std::make_shared<r36digitaloutwire>(device, this, 1));
  add("analog_out_bias", std::make_shared<r36biasoutwire>(device, this));
  add("analog_out_integration_time", std::make_shared<r36integrationtimewire>(device, this));
  add("digital_out_initiate", std::make_shared<r36digitaloutwire>(device, this, 0));
  // The position in this list is the iotype that r36intoutwire acts on. Slots 8 and 9 are null
  // because the servo period and mode were added above under those numbers. Slot 15, the maximum
  // bias, is filled from the hardware configuration and has no field to write.
  const char* const integers[] = {"int_out_acquisition_mode",
                                  "int_out_start_trigger_source",
                                  "int_out_pause_trigger_source",
                                  "int_out_stop_trigger_source",
                                  "int_out_bnc_start_gate",
                                  "int_out_stop_count",
                                  "int_out_burst_count",
                                  "digital_out_buffered_acquisition",
                                  nullptr,
                                  nullptr,
                                  "int_out_position_calculation",
                                  "int_out_calibration_source",
                                  "int_out_calibration_channel",
                                  "int_out_calibration_command",
                                  "digital_out_clear_calibrations",
                                  "int_in_max_bias"};
  for (int i = 0; i < 16; ++i)
    if (integers[i]) add(integers[i], std::make_shared<r36intoutwire>(device, this, i));
  const char* const registers[] = {"int_out_register_offset", "int_out_register_contents",
                                   "digital_out_register_command", "int_out_base_address"};
  for (int i = 0; i < 4; ++i) add(registers[i], std::make_shared<r36registerwire>(device, this, i));
  const char* const calibrations[] = {
      "variant_out_hvdac_calibration",       "variant_out_hvadc_calibration",
      "variant_out_calibration_range_1",     "variant_out_calibration_range_2",
      "variant_out_calibration_range_3",     "variant_out_calibration_range_4",
      "variant_out_analoginput_calibration", "variant_out_analogoutput_calibration"};
  for (int i = 0; i < 8; ++i) {
    auto w = std::make_shared<r36calibrationwire>(device, this, i);
    // Taken from values(), so the channel's length agrees with the count that serviceSetConst()
    // demands.
    w->setArraySize(static_cast<int>(w->values()));
    add(calibrations[i], w);
  }

  // Started after the sub-wires are built: the timer command can publish a block, and for that it
  // needs m_blockWire.
  m_worker.start();
  m_worker.schedule([this] { processTimerEvent(); }, std::chrono::milliseconds(kFlushPeriodMs));
}

// Builds no sub-wires and leaves the worker unstarted, so this form has no idle flush; the block
// is still given its size.
r36wire::r36wire(R36* const device, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(device, type, direction), m_r36(device), m_worker(1) {
  m_block.length(kBlockSize);
}

r36wire::~r36wire() { stopWorker(); }

// The timer command uses this object, so the destructor has to wait for the thread to end, not
// just ask it to, before the members go.
void r36wire::stopWorker() {
  m_worker.stop();
  m_worker.join();
}

// The on-change list includes the configuration, output, PID set-up and calibration records. Their
// first arrival is what lets the matching sub-wires accept writes, so a type dropped from the list
// would leave those writes refused.
std::vector<DataUpdateSubscription> r36wire::subscriptions() {
  std::vector<DataUpdateSubscription> list = {{R36::kDataType, KEL_Rate10ms},
                                              {KEL_DataTimesliceRTDatabase, KEL_Rate1ms},
                                              {KEL_DataDeviceEvent, KEL_RateOnChange}};
  for (KEL_DataTypes type : {R36::kConfigurationType, R36::kCalibrationsType,
                             R36::kHardwareConfigurationType, R36::kAuxiliaryReadbacksType,
                             R36::kOutputType, R36::kCompensationsType, R36::kPidSetupType})
    list.push_back({type, KEL_RateOnChange});
  return list;
}

// There is nothing left to start: the constructor that builds the sub-wires already runs the
// worker.
KEL_Error r36wire::configure() { return None; }

bool r36wire::ProcessDeviceEvent(DeviceEvent* event) {
  // The bracket is left open on purpose, as the logger adds the word event and the closing bracket
  // before the text.
  logDeviceEvent(std::string("[R36 ") + device()->deviceName(), *event);
  return true;
}

// The getters share ownership of the cached record, so a reader can go on using it after a newer
// one is published; callers must test for an empty pointer. The snapshot forms add the generation,
// which a write hands back after its command.
std::shared_ptr<const R36VariableConfiguration> r36wire::configuration() const {
  return m_configuration.get();
}
std::shared_ptr<const R36Output> r36wire::output() const { return m_output.get(); }
std::shared_ptr<const R36PidSetup> r36wire::pidsetup() const { return m_pidsetup.get(); }
std::shared_ptr<const r36wire::R36Register> r36wire::reg() const { return m_register.get(); }
std::shared_ptr<const R36Calibrations> r36wire::calibration() const { return m_calibrations.get(); }
kelrecord<R36VariableConfiguration>::snapshot r36wire::configurationSnapshot() const {
  return m_configuration.current();
}
kelrecord<R36Output>::snapshot r36wire::outputSnapshot() const { return m_output.current(); }
kelrecord<R36PidSetup>::snapshot r36wire::pidsetupSnapshot() const { return m_pidsetup.current(); }
kelrecord<R36Calibrations>::snapshot r36wire::calibrationSnapshot() const {
  return m_calibrations.current();
}

void r36wire::database(RTDatabase* const d) {
  // The fields below are read at fixed offsets, the last ending at byte 24, so a timeslice of
  // another length or without data is dropped whole.
  if (d->length != 44 || !d->values) return;
  updateSubwire("digital_out_servo_enable", le32(d->values) != 0);
  updateSubwire("analog_in_process_value", leFloat(d->values + 16));
  updateSubwire("analog_in_process_target", leFloat(d->values + 20));
}

// Serves two callers: the observer passes a device report without copiedAt, and a write passes the
// generation its copy came from. The sub-wires are updated from the published copy, so channels
// and cache show the same record.
void r36wire::configuration(R36VariableConfiguration* const c, const uint64_t* copiedAt) {
  m_configuration.publish(*c, copiedAt, [this](const R36VariableConfiguration& copy, bool) {
    const char* const ranges[] = {"int_out_range_1", "int_out_range_2", "int_out_range_3",
                                  "int_out_range_4"};
    for (int i = 0; i < 4; ++i) updateSubwire(ranges[i], static_cast<int>(copy.range[i]));
    // The product of the integer and the float nearest 1e-9, rounded once.
    const float seconds =
        static_cast<float>(static_cast<double>(copy.period.tv_nsec) * static_cast<double>(1e-9f));
    // Only tv_nsec is used, which matches the write: it puts the whole time there, so 1500000000
    // shows as 1.5.
    updateSubwire("analog_out_integration_time", seconds);
    updateSubwire("int_out_acquisition_mode", static_cast<int>(copy.triggerMode));
    updateSubwire("int_out_start_trigger_source", static_cast<int>(copy.startSource));
    updateSubwire("int_out_pause_trigger_source", static_cast<int>(copy.pauseSource));
    updateSubwire("int_out_stop_trigger_source", static_cast<int>(copy.stopSource));
    updateSubwire("int_out_bnc_start_gate", static_cast<int>(copy.triggerPolarity));
    updateSubwire("int_out_stop_count", static_cast<int>(copy.stopCount));
    updateSubwire("int_out_burst_count", static_cast<int>(copy.burstCount));
    updateSubwire("digital_out_buffered_acquisition", copy.buffered != 0);
    updateSubwire("int_out_position_calculation", static_cast<int>(copy.positionCalculation));
    updateSubwire("int_out_calibration_source", static_cast<int>(copy.calibrationSource));
    updateSubwire("int_out_calibration_channel", static_cast<int>(copy.calibrationChannel));
  });
}

void r36wire::output(R36Output* const o, const uint64_t* copiedAt) {
  m_output.publish(*o, copiedAt, [this](const R36Output& copy, bool first) {
    // The first output record also opens the register sub-wires. Until this registerUpdate() there
    // is no cached register record, and they refuse every write.
    if (first) {
      updateVersionSubwires(*this, *m_r36, kBaseAddress);
      R36Register initial;
      initial.baseAddress = kBaseAddress;
      registerUpdate(&initial);
    }
    const char* const outs[] = {"analog_out_1", "analog_out_2", "analog_out_3", "analog_out_4"};
    for (int i = 0; i < 4; ++i) updateSubwire(outs[i], copy.analogOut[i]);
    updateSubwire("analog_out_bias", copy.hv.volts);
    updateSubwire("int_out_monitor", static_cast<int>(copy.monitor));
  });
}

void r36wire::pidsetup(R36PidSetup* const p, const uint64_t* copiedAt) {
  m_pidsetup.publish(*p, copiedAt, [this](const R36PidSetup& copy, bool) {
    updateSubwire("analog_out_dac_high_limit", copy.dacHighLimit);
    updateSubwire("analog_out_dac_low_limit", copy.dacLowLimit);
    updateSubwire("analog_out_ki", copy.ki);
    updateSubwire("analog_out_kp", copy.kp);
    updateSubwire("analog_out_low_current_limit", copy.lowCurrentLimit);
    updateSubwire("analog_out_reference", copy.reference);
    updateSubwire("int_out_servo_period", static_cast<int>(copy.periodUs));
    // The servo mode is element 0 alone, the same element that r36intoutwire writes.
    updateSubwire("int_out_servo_mode", static_cast<int>(copy.mode[0]));
  });
}

void r36wire::calibration(R36Calibrations* const c, const uint64_t* copiedAt) {
  m_calibrations.publish(*c, copiedAt, [this](const R36Calibrations& copy, bool) {
    auto hv = [](const R36HvCalibration& h) {
      // Three values, with only the first gain and offset, in the order r36calibrationwire reads
      // them back.
      return VantorDDS::FloatSeq{static_cast<float>(h.enabled), h.gain[0], h.offset[0]};
    };
    // The tag, then gain and offset of each entry in turn.
    auto pairs = [](uint32_t tag, const float* gain, const float* offset, unsigned n) {
      // With n = 4 this gives 1 + 2 * 4 = 9 values and with n = 2 it gives 5. These are the
      // lengths r36calibrationwire::values() asks for, so a vector read from the channel can be
      // edited and written back in the same layout.
      VantorDDS::FloatSeq values{static_cast<float>(tag)};
      for (unsigned j = 0; j < n; ++j) {
        values.push_back(gain[j]);
        values.push_back(offset[j]);
      }
      return values;
    };
    updateSubwire("variant_out_hvdac_calibration", hv(copy.hvDac));
    updateSubwire("variant_out_hvadc_calibration", hv(copy.hvAdc));
    const char* const ranges[] = {
        "variant_out_calibration_range_1", "variant_out_calibration_range_2",
        "variant_out_calibration_range_3", "variant_out_calibration_range_4"};
    for (int k = 0; k < 4; ++k) {
      const R36CalibrationBlock& b = copy.range[k];
      updateSubwire(ranges[k], pairs(b.channelMask, b.gain, b.offset, 4));
    }
    const R36AnalogInputCalibration& in = copy.analogInput;
    updateSubwire("variant_out_analoginput_calibration", pairs(in.tag, in.gain, in.offset, 2));
    const R36CalibrationBlock& out = copy.analogOutput;
    updateSubwire("variant_out_analogoutput_calibration",
                  pairs(out.channelMask, out.gain, out.offset, 4));
  });
}

// Goes straight to the sub-wire and is not cached, since no write is built from this record.
void r36wire::hardwareConfiguration(R36HardwareConfiguration* const h) {
  updateSubwire("int_in_max_bias", static_cast<int>(h->hvSupply));
}

void r36wire::registerUpdate(R36Register* const r) {
  const R36Register copy = *r;
  // Cached before it is shown, so a write that reacts to the new channel values starts from this
  // record. The error field is kept in the cache but has no sub-wire.
  m_register.set(copy);
  updateSubwire("int_out_register_offset", static_cast<int>(copy.offset));
  updateSubwire("int_out_register_contents", static_cast<int>(copy.contents));
  updateSubwire("int_out_base_address", static_cast<int>(copy.baseAddress));
}

std::string r36wire::int_to_version(unsigned v) { return KELDeviceX5::versionText(v); }

int16_t r36wire::setRegisterContents(unsigned offset, unsigned contents) {
  return writeOneRegister(*m_r36, offset, contents);
}

// The base address is not filled in here; the register sub-wire takes just the contents and the
// error from the answer and keeps its own offset and base.
r36wire::R36Register r36wire::getRegisterContents(unsigned offset) {
  const registeraccess read = readOneRegister(*m_r36, offset);
  R36Register answer;
  answer.offset = read.offset;
  answer.contents = read.contents;
  answer.error = read.status;
  return answer;
}

// Must be called with m_blockLock held, as both callers do. That keeps a full block from the
// observer and a flush from the timer in the order they were filled.
void r36wire::publishBlockLocked(const VantorDDS::FloatSeq& block) {
  m_blockWire->updateChannels(block);
}

void r36wire::bufferSample(const R36Data& sample) {
  std::lock_guard<std::mutex> guard(m_blockLock);
  m_sampleArrived = true;
  // Element 0 is the number of samples held, stored as a float because the block goes out as one
  // float vector. Sample k starts at 1 + kSampleValues * k: with 17 values a sample, the third one
  // starts at element 35.
  unsigned count = static_cast<unsigned>(m_block[0]);
  // A count already at the limit would place the sample past the end of the block, so filling
  // begins again at the front.
  if (count >= kBlockSamples) count = 0;
  sampleValues(sample, m_block.data() + 1 + kSampleValues * count);
  m_block[0] = static_cast<float>(++count);
  // A block that is not full stays here until more samples come or the idle flush takes it.
  if (count < kBlockSamples) return;
  publishBlockLocked(m_block);
  // Out whole: the idle flush must not send it again.
  m_block[0] = 0.0f;
}

// Sends a partly filled block once samples have paused. A tick that finds m_sampleArrived set only
// clears it, so the flush comes on the first tick with no sample since the tick before, between
// one and two periods after the last sample.
void r36wire::processTimerEvent() {
  std::lock_guard<std::mutex> guard(m_blockLock);
  const bool arrived = m_sampleArrived;
  m_sampleArrived = false;
  if (m_block[0] == 0.0f || arrived) return;
  // Copied before the count is cleared, so the published block still carries it: after 7 samples
  // element 0 is 7. Elements beyond those samples may be left over from earlier blocks, and a
  // reader has to go by the count.
  const VantorDDS::FloatSeq copy = m_block;
  m_block[0] = 0.0f;
  publishBlockLocked(copy);
}

// ------------------------------------------------------------ observers

bool r36statehandler::ProcessTimesliceDatabase(RTDatabase* database) {
  m_owner->database(database);
  return true;
}
bool r36statehandler::ProcessVariableConfiguration(R36VariableConfiguration* configuration) {
  // No generation is passed, because this is the device's own report and not the read-back of a
  // write.
  m_owner->configuration(configuration);
  return true;
}
bool r36statehandler::ProcessOutput(R36Output* output) {
  m_owner->output(output);
  return true;
}
bool r36statehandler::ProcessCalibration(R36Calibrations* calibrations) {
  m_owner->calibration(calibrations);
  return true;
}
bool r36statehandler::ProcessHardwareConfiguration(R36HardwareConfiguration* configuration) {
  m_owner->hardwareConfiguration(configuration);
  return true;
}
bool r36statehandler::ProcessPidSetup(R36PidSetup* setup) {
  m_owner->pidsetup(setup);
  return true;
}

r36statewire::r36statewire(r36wire* owner)
    : kelreaderwire(KEL_ChannelNoType, KEL_ChannelNoDirection, owner) {}

bool r36datahandler::ProcessData(R36Data* d) {
  const int index = m_subwire->index();
  // Relies on buffered being the highest kind handled below; a kind declared after it is turned
  // away before it touches the gate.
  if (m_subwire->kind() > r36datawire::buffered) return false;
  // A sample that is not new by its time stamp returns true without an update, which also keeps it
  // from entering the block a second time.
  if (!m_samples.fresh(&d->time, sizeof d->time)) return true;
  switch (m_subwire->kind()) {
    case r36datawire::variant: {
      m_owner->addElement(*d);
      VantorDDS::FloatSeq values;
      values.length(r36wire::kSampleValues);
      sampleValues(*d, values.data());
      m_subwire->updateChannels(values);
      return true;
    }
    case r36datawire::current:
      m_subwire->updateChannels(d->current[index]);
      return true;
    case r36datawire::channel:
      m_subwire->updateChannels(d->sensor[index]);
      return true;
    case r36datawire::xpos:
      m_subwire->updateChannels(d->xPosition);
      return true;
    case r36datawire::ypos:
      m_subwire->updateChannels(d->yPosition);
      return true;
    case r36datawire::analogin:
      m_subwire->updateChannels(d->analogIn[index]);
      return true;
    case r36datawire::bias:
      m_subwire->updateChannels(d->bias);
      return true;
    case r36datawire::buffered:
      // The block is fed from this kind only; a second caller of bufferSample() would store each
      // sample twice.
      m_owner->addElement(*d);
      m_owner->bufferSample(*d);
      return true;
  }
  return false;
}

// The mask keeps the index within the four-element current and sensor arrays: 5 would become 1.
// The constructor above passes 0 to 3.
r36datawire::r36datawire(R36* const device, r36wire* owner, r36wiretype kind, int index)
    : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, this, owner),
      m_device(device),
      m_kind(kind),
      m_index(index & 3) {}

// ------------------------------------------------------------ output

r36monitorwire::r36monitorwire(R36* const device, r36wire* owner)
    : kelsettablewire(KEL_ChannelInteger, KEL_ChannelOut, device, owner) {}

// The whole output record is sent for one changed field, so the bias and the analog outputs go out
// with their cached values. The read-back through output() is what updates int_out_monitor.
void r36monitorwire::serviceSetConst(const channel& c) {
  const char* const what = "Error setting R36 monitor out";
  writeRecord(
      m_owner->outputSnapshot(), std::string(what) + kNoOutput, what,
      [&](R36Output& o) { return setPointAsInt32(c, &o.monitor); },
      [&](const R36Output& o, KEL_Return* result) { return m_device->SetOutput(o, result); },
      [&](R36Output* o, const uint64_t* at) { m_owner->output(o, at); });
}

r36biasoutwire::r36biasoutwire(R36* const device, r36wire* owner)
    : kelsettablewire(KEL_ChannelAnalog, KEL_ChannelOut, device, owner) {}

// Takes a new snapshot for each write, so a monitor or analog output value read back earlier is
// carried along and not undone.
void r36biasoutwire::serviceSetConst(const channel& c) {
  const char* const what = "Error setting R36 bias";
  writeRecord(
      m_owner->outputSnapshot(), std::string(what) + kNoOutput, what,
      [&](R36Output& o) { return setPointAsFloat(c, &o.hv.volts); },
      [&](const R36Output& o, KEL_Return* result) { return m_device->SetOutput(o, result); },
      [&](R36Output* o, const uint64_t* at) { m_owner->output(o, at); });
}

// The mask bounds the index for analogOut, where analog_out_1 is element 0.
r36dacwire::r36dacwire(R36* const device, int index, r36wire* owner)
    : kelsettablewire(KEL_ChannelAnalog, KEL_ChannelOut, device, owner), m_index(index & 3) {}

void r36dacwire::serviceSetConst(const channel& c) {
  const char* const what = "Error setting R36 analog out";
  writeRecord(
      m_owner->outputSnapshot(), std::string(what) + kNoOutput, what,
      [&](R36Output& o) { return setPointAsFloat(c, &o.analogOut[m_index]); },
      [&](const R36Output& o, KEL_Return* result) { return m_device->SetOutput(o, result); },
      [&](R36Output* o, const uint64_t* at) { m_owner->output(o, at); });
}

// ------------------------------------------------------------ configuration

r36integrationtimewire::r36integrationtimewire(R36* const device, r36wire* owner)
    : kelsettablewire(KEL_ChannelAnalog, KEL_ChannelOut, device, owner) {}

void r36integrationtimewire::serviceSetConst(const channel& c) {
  const char* const what = "Error setting R36 integration time";
  writeRecord(
      m_owner->configurationSnapshot(), std::string(what) + kNoConfiguration, what,
      [&](R36VariableConfiguration& r) {
        float seconds;
        int32_t ns;
        if (!setPointAsFloat(c, &seconds)) return false;
        // Seconds times 1e9 rounded to a float, then truncated: refused
        // outside the 32-bit nanoseconds it goes to.
        const float product = static_cast<float>(static_cast<double>(seconds) * 1e9);
        // 1.5 s becomes 1500000000 and passes, while 2.5 s becomes 2500000000, above 2147483647,
        // and is refused.
        if (!truncatedInt32(product, &ns)) return false;
        // The whole time goes into tv_nsec, even beyond one second, because configuration() shows
        // that field alone. Clearing tv_sec keeps seconds from an earlier report from being added
        // to it.
        r.period.tv_sec = 0;
        r.period.tv_nsec = ns;
        return true;
      },
      [&](const R36VariableConfiguration& r, KEL_Return* result) {
        return m_device->SetConfiguration(r, result);
      },
      [&](R36VariableConfiguration* r, const uint64_t* at) { m_owner->configuration(r, at); });
}

r36rangewire::r36rangewire(R36* const device, int index, r36wire* owner)
    : kelsettablewire(KEL_ChannelInteger, KEL_ChannelOut, device, owner), m_index(index & 3) {}

// The range is sent as written and shown as reported; there is no shift by one as in r14wire. Only
// the sub-wire number is shifted, int_out_range_1 being range[0].
void r36rangewire::serviceSetConst(const channel& c) {
  const char* const what = "Error setting R36 range";
  writeRecord(
      m_owner->configurationSnapshot(), std::string(what) + kNoConfiguration, what,
      [&](R36VariableConfiguration& r) { return setPointAsInt32(c, &r.range[m_index]); },
      [&](const R36VariableConfiguration& r, KEL_Return* result) {
        return m_device->SetConfiguration(r, result);
      },
      [&](R36VariableConfiguration* r, const uint64_t* at) { m_owner->configuration(r, at); });
}

// ------------------------------------------------------------ servo

r36analogoutwire::r36analogoutwire(R36* const device, r36wire* owner, int iotype)
    : kelsettablewire(KEL_ChannelAnalog, KEL_ChannelOut, device, owner), m_iotype(iotype) {}

void r36analogoutwire::serviceSetConst(const channel& c) {
  writeRecord(
      m_owner->pidsetupSnapshot(), std::string("Error setting R36 analog out") + kNoPidSetup,
      kPidFailed,
      [&](R36PidSetup& p) {
        float* const fields[] = {&p.dacLowLimit, &p.dacHighLimit,    &p.kp,
                                 &p.ki,          &p.lowCurrentLimit, &p.reference};
        // The bounds come first, so an iotype outside 0 to 5 ends the expression before it indexes
        // fields, and the write is refused.
        return m_iotype >= 0 && m_iotype < 6 && setPointAsFloat(c, fields[m_iotype]);
      },
      [&](const R36PidSetup& p, KEL_Return* result) {
        return m_device->SetPidParameters(p, result);
      },
      [&](R36PidSetup* p, const uint64_t* at) { m_owner->pidsetup(p, at); });
}

r36intoutwire::r36intoutwire(R36* const device, r36wire* owner, int iotype)
    : kelsettablewire(KEL_ChannelInteger, KEL_ChannelOut, device, owner), m_iotype(iotype) {}

// Follows one of three paths by m_iotype: 8 and 9 send the PID set-up, 13 and 14 are direct device
// commands, and the remaining ones edit the configuration. A missing set-up refuses a servo write
// only; for the others it is logged and the write goes on.
void r36intoutwire::serviceSetConst(const channel& c) {
  // The servo's period and mode; the other integers send no set-up.
  const bool servo = m_iotype == 8 || m_iotype == 9;
  const kelrecord<R36PidSetup>::snapshot setup = m_owner->pidsetupSnapshot();
  if (!setup.record) {
    if (servo)
      refuseWrite(std::string("Error setting R36 int out") + kNoPidSetup);
    else
      logMessage(std::string("Error setting R36 int out") + kNoPidSetup);
  } else if (servo) {
    // The record was tested above, so the text for a missing one can stay empty.
    writeRecord(
        setup, std::string(), kPidFailed,
        [&](R36PidSetup& p) {
          int32_t value;
          if (!setPointAsInt32(c, &value)) return false;
          if (m_iotype == 8)
            p.periodUs = static_cast<uint32_t>(value);
          else
            p.mode[0] = value;
          return true;
        },
        [&](const R36PidSetup& p, KEL_Return* result) {
          return m_device->SetPidParameters(p, result);
        },
        [&](R36PidSetup* p, const uint64_t* at) { m_owner->pidsetup(p, at); });
  }
  // The servo's write is its set-up alone: nothing of the configuration
  // follows it, taken or refused.
  if (servo) return;

  const kelrecord<R36VariableConfiguration>::snapshot cached = m_owner->configurationSnapshot();
  // This test stands ahead of the two calibration commands as well, so they too are refused until
  // a configuration has arrived.
  if (!cached.record) {
    refuseWrite(std::string("Error setting R36 configuration") + kNoConfiguration);
    return;
  }
  if (m_iotype == 13) {
    int32_t command;
    // A value that cannot be read ends the condition first, so Calibrate() is not called with an
    // unset command.
    if (!setPointAsInt32(c, &command) || m_device->Calibrate(command) != 0)
      refuseWrite("Error Calibrating R36");
    return;
  }
  if (m_iotype == 14) {
    // The written value is not read: the write itself is the command.
    if (m_device->ClearCalibration() != 0) refuseWrite("Error clearing R36 Calibrations");
    return;
  }
  R36VariableConfiguration r = *cached.record;
  // Indexed by iotype in the order of the constructor's list, and pointing into the local copy, so
  // a failed read does not touch the cache. The casts let the signed reader fill the unsigned
  // fields; a value of -1 would stand there as 4294967295.
  int32_t* const fields[] = {&r.triggerMode,
                             &r.startSource,
                             &r.pauseSource,
                             &r.stopSource,
                             &r.triggerPolarity,
                             reinterpret_cast<int32_t*>(&r.stopCount),
                             reinterpret_cast<int32_t*>(&r.burstCount),
                             &r.buffered,
                             nullptr,
                             nullptr,
                             &r.positionCalculation,
                             &r.calibrationSource,
                             reinterpret_cast<int32_t*>(&r.calibrationChannel)};
  // Turns away 15, which has no field. The range tests must precede the lookup because they guard
  // the index.
  if (m_iotype < 0 || m_iotype > 12 || !fields[m_iotype]) {
    refuseWrite("R36 ConfigurationWire ServiceSet() Error: " + c.wireName());
    return;
  }
  bool read;
  // The field is an integer but the channel is a switch, so it is read as a bool and stored as
  // exactly 1 or 0.
  if (m_iotype == 7) {
    bool on;
    read = setPointAsBool(c, &on);
    if (read) r.buffered = on ? 1 : 0;
  } else {
    read = setPointAsInt32(c, fields[m_iotype]);
  }
  if (!read) {
    refuseWrite(kConfigurationFailed);
    return;
  }
  if (!commandTaken(kConfigurationFailed, [&](KEL_Return* result) { return m_device->SetConfiguration(r, result); }))
    return;
  // As in writeRecord(), the generation comes from the snapshot that r was copied from; one
  // fetched after the send could hide a report that arrived meanwhile.
  m_owner->configuration(&r, &cached.generation);
}

r36digitaloutwire::r36digitaloutwire(R36* const device, r36wire* owner, int iotype)
    : kelsettablewire(KEL_ChannelDigital, KEL_ChannelOut, device, owner), m_iotype(iotype) {}

void r36digitaloutwire::serviceSetConst(const channel& c) {
  bool on;
  const bool read = setPointAsBool(c, &on);
  if (m_iotype == 0) {
    // Logged neither way; the writer still hears a refusal.
    if (!read) {
      refuseWrite();
      return;
    }
    if (!commandTaken("Error setting R36 initiate", [&](KEL_Return* r) {
          return on ? m_device->Initiate(r) : m_device->Abort(r);
        }))
      return;
    // None of the records handled here carries this state, so the channel shows the command once
    // it is taken.
    updateChannels(on);
  } else if (m_iotype == 1) {
    // When the read failed, on is unset, and the condition ends before using it. The channel is
    // not updated here: database() shows the enable state from the timeslice.
    if (!read || m_device->EnablePid(R36PidArgs{on ? 1 : 0, 0, 0.0f, 0.0f, 0}) != 0)
      refuseWrite("Error setting R36 pid enable");
  }
}

// ------------------------------------------------------------ registers

r36registerwire::r36registerwire(R36* const device, r36wire* owner, int iotype)
    : kelsettablewire(iotype == 2 ? KEL_ChannelDigital : KEL_ChannelInteger, KEL_ChannelOut, device,
                      owner),
      m_iotype(iotype) {}

// The offset, contents and base address sub-wires change only the cached record. The device is
// reached through the command sub-wire, iotype 2, where true writes the cached contents and false
// reads new ones. A client therefore sets the offset, and for a write the contents, before it
// writes the command.
void r36registerwire::serviceSetConst(const channel& c) {
  const std::shared_ptr<const r36wire::R36Register> cached = m_owner->reg();
  if (!cached) {
    refuseWrite("Error setting R36 register- R36Regiser has not been received yet");
    return;
  }
  r36wire::R36Register r = *cached;
  if (m_iotype == 2) {
    bool write;
    if (!setPointAsBool(c, &write)) {
      refuseWrite(kRegisterFailed);
      return;
    }
    // An offset of 4 with a base address of 256 addresses register 260.
    const unsigned number = r.offset + r.baseAddress;
    if (write) {
      r.error = m_owner->setRegisterContents(number, r.contents);
    } else {
      const r36wire::R36Register read = m_owner->getRegisterContents(number);
      r.contents = read.contents;
      r.error = read.error;
    }
    // A negative code leaves the cached record as it was. A positive one is refused too, but goes
    // on to registerUpdate() below.
    if (r.error < 0) {
      refuseWrite(kRegisterFailed);
      return;
    }
    // The library's own codes: shown on the channel, still not done.
    if (r.error != 0) refuseWrite();
  } else {
    int32_t value;
    // Slot 2 is null and is not reached, since iotype 2 took the branch above; it holds the place
    // so that 3 is the base address.
    uint32_t* const fields[] = {&r.offset, &r.contents, nullptr, &r.baseAddress};
    if (m_iotype < 0 || m_iotype > 3 || !setPointAsInt32(c, &value)) {
      refuseWrite(kRegisterFailed);
      return;
    }
    *fields[m_iotype] = static_cast<uint32_t>(value);
  }
  m_owner->registerUpdate(&r);
}

// ------------------------------------------------------------ calibrations

r36calibrationwire::r36calibrationwire(R36* const device, r36wire* owner, int iotype)
    : kelsettablewire(KEL_ChannelVariant, KEL_ChannelOut, device, owner), m_iotype(iotype) {}

// Three for 0 and 1 (enable, gain, offset), five for 6 (a tag and two pairs) and nine for the
// others (a tag and four pairs).
unsigned r36calibrationwire::values() const { return m_iotype < 2 ? 3 : m_iotype == 6 ? 5 : 9; }

void r36calibrationwire::serviceSetConst(const channel& c) {
  const kelrecord<R36Calibrations>::snapshot cached = m_owner->calibrationSnapshot();
  if (!cached.record) {
    refuseWrite("Error setting R36 calibrations - R36Calibrations has not been received yet");
    return;
  }
  std::vector<double> numbers;
  if (!setPointAsNumbers(c, &numbers)) {
    refuseWrite(kCalibrationFailed);
    return;
  }
  // Shorter than the sub-wire's array: nothing to take the missing words from.
  if (numbers.size() < values()) {
    refuseWrite(std::string(kCalibrationFailed) + " - " + c.wireName() + " needs " +
                std::to_string(values()) + " values");
    return;
  }
  // The first value truncated to its word (36 and 39 signed, the blocks'
  // tags unsigned), the others as floats; refused when one does not fit.
  int32_t signedTag = 0;
  const double first = numbers[0];
  // For the unsigned tags -0.5 passes and truncates to 0, while -1 and 4294967296 do not, and a
  // NaN fails both comparisons. The test has to precede the cast below, because converting a
  // double outside the target's range is undefined.
  const bool tagFits =
      m_iotype < 2 ? truncatedInt32(first, &signedTag) : first > -1.0 && first < 4294967296.0;
  std::vector<float> v(values());
  bool fits = tagFits && m_iotype >= 0 && m_iotype <= 7;
  // Starts at 1 because the tag is converted on its own, without the rounding a float would bring;
  // v[0] is not used. The loop ends at the first value that does not fit.
  for (unsigned i = 1; fits && i < values(); ++i) fits = narrowedFloat(numbers[i], &v[i]);
  if (!fits) {
    refuseWrite(kCalibrationFailed);
    return;
  }
  const uint32_t tag =
      m_iotype < 2 ? static_cast<uint32_t>(signedTag) : static_cast<uint32_t>(first);
  // The other calibration blocks are sent back with their cached values. Every check is done by
  // now, so the edits below cannot stop halfway.
  R36Calibrations r = *cached.record;
  auto pairs = [&](float* gain, float* offset, unsigned n) {
    // The pairs follow the tag: j = 1 takes its gain from v[3] and its offset from v[4].
    for (unsigned j = 0; j < n; ++j) {
      gain[j] = v[2 * j + 1];
      offset[j] = v[2 * j + 2];
    }
  };
  if (m_iotype < 2) {
    // Gain and offset are replaced in element 0 only; anything else in the block keeps its cached
    // value.
    R36HvCalibration& hv = m_iotype == 0 ? r.hvDac : r.hvAdc;
    hv.enabled = signedTag;
    hv.gain[0] = v[1];
    hv.offset[0] = v[2];
  } else if (m_iotype < 6) {
    // Iotypes 2 to 5 are range[0] to range[3].
    R36CalibrationBlock& b = r.range[m_iotype - 2];
    b.channelMask = tag;
    pairs(b.gain, b.offset, 4);
  } else if (m_iotype == 6) {
    r.analogInput.tag = tag;
    pairs(r.analogInput.gain, r.analogInput.offset, 2);
  } else {
    r.analogOutput.channelMask = tag;
    pairs(r.analogOutput.gain, r.analogOutput.offset, 4);
  }
  if (!commandTaken(kCalibrationFailed, [&](KEL_Return* result) { return m_device->SetCalibration(r, result); }))
    return;
  // The read-back refreshes all eight calibration sub-wires, not just the one that was written.
  m_owner->calibration(&r, &cached.generation);
}

}  // namespace interpreter_X5
