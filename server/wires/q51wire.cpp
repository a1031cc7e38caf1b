// The Q51 device wire: its records made channel updates on its worker, the
// sample buffer kept for scripts, registers, and the writes of its settable
// sub-wires. The script bindings are q51bindings.cpp's; the device's link
// (contact, restore, loss) is the device manager's, never touched here.

#include "wires/q51wire.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "IonChamber.h"
#include "KELWriteVerdict.h"
#include "core/interpreterlog.h"
#include "wires/deviceevent.h"
#include "wires/vantorservice.h"
#include "kel_math/PadMoments.h"

namespace interpreter_X5 {

namespace {

// Built during static initialisation, so the factory for KEL_Q51 is in place before the program's
// own code asks for a wire. A node that is not a Q51 fails the dynamic_cast and gets an empty
// pointer, not an exception.
const vantorservice::devicewireregistration s_q51(KEL_Q51, [](KELHardware* node) {
  Q51* device = dynamic_cast<Q51*>(node);
  return device ? std::make_shared<q51wire>(device) : std::shared_ptr<q51wire>();
});

// The answer to the zero dosimetry settings sent at the device's first
// output record: a device that does not take them (the simulated Q51 has no
// dosimetry) is named with the command, not left to a bare device text.
void dosimetryAnswered(KEL_Return result) {
  // A success is passed over in silence. Source is tested because the result may name no device,
  // and the log line then simply has an empty name.
  if (result.Status == None) return;
  const std::string name = result.Source ? result.Source->deviceName() : "";
  logMessage("Device " + name +
             " did not take the zero dosimetry settings sent at its first output record "
             "(Q51_SetDosimetry): " +
             commandFailure(result));
}

// Stands in the strip values where a current would be when no sample period is known, since the
// raw reading cannot then be divided by time.
const float kNoPeriod = -20000.0f;

// The sample period in seconds; 0 without a configuration.
float samplePeriod(const Q51VariableConfiguration* c) {
  // The null test lets callers pass a snapshot that may still be empty. They take 0 to mean "no
  // period" and must test for it before dividing.
  if (!c) return 0.0f;
  // Just tv_nsec is counted; the writes in this wire put tv_sec at 0 to match. With 100000 ns and
  // 10 conversions per sample the period is 0.0001 * 10 = 0.001 s.
  return static_cast<float>(static_cast<double>(c->integrationTime.tv_nsec) / 1e9 *
                            static_cast<double>(c->conversionsPerSample));
}

// The signed cast keeps the 32 bits as they are and only suits intToFloat's parameter type.
float bitsAsFloat(uint32_t word) { return intToFloat(static_cast<int32_t>(word)); }

// A settable channel's kind, from its name.
KELChannelDataType typeOf(const char* name) {
  // The prefix of the name decides the channel type, so renaming a sub-wire can change its type.
  // "analog[135]_in_current" has '[' at index 6 and becomes a variant array, "analog_out_hv" a
  // single analog, and a name with none of the three prefixes a string.
  const std::string n(name);
  if (n.compare(0, 6, "analog") == 0) return n[6] == '[' ? KEL_ChannelVariant : KEL_ChannelAnalog;
  if (n.compare(0, 7, "digital") == 0) return KEL_ChannelDigital;
  if (n.compare(0, 3, "int") == 0) return KEL_ChannelInteger;
  return KEL_ChannelString;
}

// The sample and database stamps carry 32-bit seconds, which are widened here to whatever time_t
// is on the platform.
timespec stampOf(int32_t seconds, int32_t nanoseconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(static_cast<int64_t>(seconds));
  t.tv_nsec = nanoseconds;
  return t;
}

}  // namespace

// ------------------------------------------------------------ q51wire

q51wire::q51wire(Q51* const device)
    : kelwire(device), m_q51(device), m_statusText("InputFileName"), m_worker(1) {
  // The array size is set before the wire goes into the map. A size of 0 means a single value and
  // leaves the wire as its constructor made it.
  auto add = [&](const char* name, std::shared_ptr<wire> w, int size = 0) {
    if (size) w->setArraySize(size);
    m_wireMap[name] = std::move(w);
  };
  // Plain inputs with no write code in this file. They change when a record handler calls
  // updateSubwire with their name.
  auto generic = [&](const char* name, KELChannelDataType type) {
    add(name, std::make_shared<genericwire>(type, KEL_ChannelIn));
  };
  auto command = [&](const char* name) {
    add(name, std::make_shared<q51commandwire>(this, device, typeOf(name)));
  };
  // The number is the case that q51configurationwire::apply switches on. It must agree with that
  // switch, because the name is used there only for error texts.
  auto config = [&](const char* name, int type) {
    add(name, std::make_shared<q51configurationwire>(this, device, type, typeOf(name)));
  };
  auto bias = [&](const char* name) {
    add(name, std::make_shared<q51biasoutwire>(this, device, typeOf(name)));
  };
  auto data = [&](const char* name) {
    add(name, std::make_shared<q51datawire>(this, device, typeOf(name)));
  };
  auto reg = [&](const char* name) {
    add(name, std::make_shared<q51registerwire>(this, device, typeOf(name)));
  };

  // This one carries no channel value. It is in the map as the observer that receives the device's
  // records and posts them to the worker.
  add("q51_state", std::make_shared<q51statewire>(this));
  for (const char* n :
       {"analog_in_ic_temp", "analog_in_ic_pressure", "analog_in_ic_humidity",
        "analog_in_ic_reference", "analog_in_range_current", "analog_in_range_charge"})
    generic(n, KEL_ChannelAnalog);
  generic("digital_in_opt_enabled", KEL_ChannelDigital);
  generic("digital_in_hcc_target_reached", KEL_ChannelDigital);
  generic("int_in_interlock_readbacks", KEL_ChannelInteger);
  generic("int_in_digitals", KEL_ChannelInteger);
  for (const char* n :
       {"string_in_firmware", "string_in_fpga", "string_in_serial_num", "string_in_software_rev",
        "string_in_secondary_fpga", "string_in_rtp_rev", "string_in_hardware_rev"})
    generic(n, KEL_ChannelString);
  generic("digital_in_connection_status", KEL_ChannelDigital);
  generic("string_in_ip_address", KEL_ChannelString);
  for (const char* n :
       {"digital_out_initiate", "analog_out_target_dose", "digital_out_opt_enable",
        "digital_out_test_ab", "digital_out_interlock_enable", "digital_out_clear_errors",
        "digital_out_set_interlock", "int_out_calibrate", "digital_out_clear_calibrations",
        "analog_out_discriminator"})
    command(n);
  // These numbers pair each name with its case in apply(). 18 and 19 have no case there, so a wire
  // given one of them would have its writes refused.
  config("analog_out_integration_time", 0);
  config("int_out_conversions_per_sample", 2);
  config("int_out_range_hcc", 3);
  config("int_out_ion_chamber_mode", 4);
  config("analog_out_averaging_period", 1);
  config("int_out_filter", 5);
  config("digital_out_combine_channels", 6);
  config("analog_out_monitor_charge", 7);
  config("digital_out_align_channel_data", 8);
  config("int_out_start_trigger_source", 9);
  config("int_out_pause_trigger_source", 10);
  config("int_out_stop_trigger_source", 11);
  config("int_out_bnc_start_gate", 12);
  config("int_out_stop_count", 13);
  config("int_out_burst_count", 14);
  config("digital_out_calibration_source", 15);
  config("int_out_calibration_channel", 16);
  config("digital_out_buffered_acquisition", 17);
  config("string_out_configure_xml", 20);
  config("int_out_curve_fit_chamber_type", 21);
  // 260 values: 4 valid words, then a gain and an offset for each of 128 channels. calibration()
  // fills them and q51calibrationwire reads them back in the same order.
  add("analog[260]_out_current_calibration",
      std::make_shared<q51calibrationwire>(this, device, KEL_ChannelVariant), kCalibrationValues);
  // Shares the calibration wire's class, but serviceSetConst there accepts only the calibration
  // name, so a write to the pad data is refused. Its values come from processStripData.
  add("analog[163]_in_px_data",
      std::make_shared<q51calibrationwire>(this, device, KEL_ChannelVariant), kPadValues);
  add("analog[135]_in_current", std::make_shared<q51currentwire>(this), kStripValues);
  add("analog[256]_in_timeslice_data", std::make_shared<q51rtwire>(this), kTimesliceValues);
  add("analog_in_internal_hv", std::make_shared<q51biasinwire>(this));
  add("analog_in_external_hv", std::make_shared<q51biasinwire>(this));
  // The two adc names have no branch in q51biasoutwire::serviceSetConst, so writing them is
  // refused; data() supplies what they show.
  for (const char* n :
       {"analog_out_hv", "digital_out_enable_external_hv", "digital_out_relay_enable",
        "digital_out_actuator_enable", "analog_out_dac_1", "analog_out_dac_2", "analog_in_adc_1",
        "analog_in_adc_2", "int_out_digitals"})
    bias(n);
  // The clear command and the vector edit the same compensation record, which is why one class
  // serves both names.
  add("digital_out_clear_offset_vector",
      std::make_shared<q51compensationwire>(this, device, KEL_ChannelDigital));
  add("analog[258]_out_offset_vector",
      std::make_shared<q51compensationwire>(this, device, KEL_ChannelVariant), kCompensationValues);
  // Values from data(). q51datawire refuses each write, whatever the value.
  for (const char* n : {"analog_in_hcc", "analog_in_hcc_processed", "analog_in_hcc_dose",
                        "digital_in_measuring", "int_in_integration_time"})
    data(n);
  for (const char* n : {"int_out_register_offset", "int_out_register_contents",
                        "digital_out_register_command", "int_out_base_address"})
    reg(n);
  // Started last, when the map is complete, because the jobs look sub-wires up by name.
  m_worker.start();
}

// A bare wire of a given type and direction: it adds no sub-wires and does not start the worker.
q51wire::q51wire(Q51* const device, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(device, type, direction), m_q51(device), m_worker(1) {}

// Posted jobs hold a plain pointer to this wire or to its sub-wires, so the worker has to be
// finished before the members go.
q51wire::~q51wire() { stopWorker(); }

// Waits until the jobs queued before this call have been shown, by posting a marker behind them.
// It returns at the bound even if the marker has not run, and does not tell the caller which of
// the two happened.
void q51wire::settle(std::chrono::milliseconds bound) {
  // Shared: a job still queued when the bound passes outlives this call.
  auto shown = std::make_shared<std::promise<void>>();
  std::future<void> done = shown->get_future();
  post([shown] { shown->set_value(); });
  done.wait_for(bound);
}

void q51wire::stopWorker() {
  m_worker.stop();
  m_worker.join();
}

// Subscribes on the device directly and returns an empty list, so the result says nothing about
// what was subscribed. A record type missing from this table would not be asked for here, and its
// channels would stay unfilled.
std::vector<DataUpdateSubscription> q51wire::subscriptions() {
  const DataUpdateSubscription wanted[] = {{KEL_DataTimesliceRTDatabase, KEL_Rate1ms},
                                           {Q51::kVariableConfigurationType, KEL_RateOnChange},
                                           {Q51::kOutputType, KEL_RateOnChange},
                                           {Q51::kCalibrationsType, KEL_RateOnChange},
                                           {Q51::kHardwareConfigurationType, KEL_RateOnChange},
                                           {Q51::kCompensationType, KEL_RateOnChange},
                                           {Q51::kICReadbacksType, KEL_RateOnChange},
                                           {Q51::kAuxiliaryReadbacksType, KEL_Rate5ms},
                                           {Q51::kDataType, KEL_Rate5ms}};
  for (const DataUpdateSubscription& s : wanted) m_q51->AddSubscription(s);
  return {};
}

KEL_Error q51wire::configure() {
  // The clear is sent without a callback, so its outcome is not looked at. The connection check is
  // posted so that its channel update is made on the worker like the others.
  m_q51->ClearError(KELMessagePriority(1), nullptr);
  post([this] { checkConnectionStatus(); });
  return None;
}

// This and the getters below hand out a shared snapshot that stays whole while newer records
// replace it. It is null until a first record has come, so callers test it before use.
std::shared_ptr<const Q51VariableConfiguration> q51wire::configuration() const {
  return m_configuration.get();
}
std::shared_ptr<const Q51Output> q51wire::output() const { return m_output.get(); }
std::shared_ptr<const Q51Compensation> q51wire::compensation() const {
  return m_compensation.get();
}
std::shared_ptr<const Q51Calibrations> q51wire::calibration() const { return m_calibrations.get(); }
std::shared_ptr<const Q51DosimetrySettings> q51wire::dosimetrySettings() const {
  return m_dosimetry.get();
}
std::shared_ptr<const Q51Data> q51wire::data() const { return m_data.get(); }
std::shared_ptr<const q51wire::Q51Register> q51wire::reg() const { return m_register.get(); }
Q51AuxiliaryReadbacks q51wire::auxiliaryReadbacks() const {
  // Before the first readback the caller gets a value-initialised record instead of a null
  // pointer.
  const auto last = m_auxiliary.get();
  return last ? *last : Q51AuxiliaryReadbacks{};
}
std::string q51wire::statusText() const {
  // The text is set on the writer's thread and read on the worker, hence the lock and the return
  // by value.
  std::lock_guard<std::mutex> guard(m_statusLock);
  return m_statusText;
}
void q51wire::setStatusText(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_statusLock);
  m_statusText = text;
}
void q51wire::showStatusText(const std::string& text) {
  // Stored first, so that a configuration record shown from now on carries the new text and not
  // the old one.
  setStatusText(text);
  // On the writer's thread, the write's own answer: a Channel Access client
  // is shown it in place of the name it wrote, and the device's posts of the
  // configuration that came meanwhile are dropped there as older.
  updateSubwire("string_out_configure_xml", text);
  // Again behind the records queued before it, which show the text they find.
  post([this] { updateSubwire("string_out_configure_xml", statusText()); });
}

// Runs on the worker, both for records from the device and for those a write has kept; the latter
// come with kept set. When admit() turns a record down, none of its channels change, so the
// channels of one record move together.
void q51wire::configuration(std::shared_ptr<const Q51VariableConfiguration> record, bool kept) {
  const Q51VariableConfiguration& c = *record;
  if (!m_configuration.admit(record, kept)) return;
  updateSubwire("analog_in_range_current", static_cast<float>(c.currentRange));
  updateSubwire("analog_in_range_charge", static_cast<float>(c.chargeRange));
  // Nanoseconds to seconds, the reverse of case 0 in apply(): 100000 shows as 0.0001.
  updateSubwire("analog_out_integration_time",
                static_cast<float>(static_cast<double>(c.integrationTime.tv_nsec) / 1e9));
  updateSubwire("int_out_conversions_per_sample", static_cast<int>(c.conversionsPerSample));
  updateSubwire("int_out_range_hcc", static_cast<int>(c.hcc.range));
  updateSubwire("int_out_ion_chamber_mode", static_cast<int>(c.analogInputMode));
  updateSubwire("analog_out_averaging_period", static_cast<float>(c.analogConversionsPerSample));
  updateSubwire("int_out_filter", static_cast<int>(c.hcc.filter));
  updateSubwire("digital_out_combine_channels", static_cast<int>(c.hcc.combineChannels));
  updateSubwire("analog_out_monitor_charge", c.hcc.monitorCharge);
  // Inverted: alignment 0 in the record is "on" at the channel. Case 8 in apply() inverts the same
  // way, and the two must change together.
  updateSubwire("digital_out_align_channel_data", c.hcc.alignment == 0 ? 1 : 0);
  updateSubwire("int_out_start_trigger_source", static_cast<int>(c.startTriggerSource));
  updateSubwire("int_out_pause_trigger_source", static_cast<int>(c.pauseTriggerSource));
  updateSubwire("int_out_stop_trigger_source", static_cast<int>(c.stopTriggerSource));
  updateSubwire("int_out_bnc_start_gate", static_cast<int>(c.triggerPolarity));
  updateSubwire("int_out_stop_count", static_cast<int>(c.stopCount));
  updateSubwire("int_out_burst_count", static_cast<int>(c.burstCount));
  updateSubwire("digital_out_calibration_source", c.calibrationSource != 0);
  // The record counts calibration channels from 0 and the channel from 1, so a stored 4 shows as
  // 5. Case 16 in apply() takes the 1 off again.
  updateSubwire("int_out_calibration_channel", static_cast<int>(c.calibrationChannel + 1));
  updateSubwire("digital_out_buffered_acquisition", c.bufferedAcquisition != 0);
  // Not part of the record: the text of the last XML load is shown again with each admitted
  // configuration.
  updateSubwire("string_out_configure_xml", statusText());
  updateSubwire("int_out_curve_fit_chamber_type", static_cast<int>(c.fit.curveFitChamberType));
}

void q51wire::output(std::shared_ptr<const Q51Output> record, bool kept) {
  // An empty cache marks the first output record. The test has to come before admit(), which fills
  // the cache; after it, this block would not run.
  if (!m_output.get()) {
    updateVariousSubwires();
    // Zero settings are sent and also cached at once, without waiting for the device's answer. The
    // cached copy is what a target dose write starts from; without it such a write is refused as
    // not yet received.
    const Q51DosimetrySettings zero{};
    m_q51->SetDosimetry(zero, KELMessagePriority(1), &dosimetryAnswered);
    dosimetrySettings(std::make_shared<const Q51DosimetrySettings>(zero));
    // Registers have no record of their own from the device, so a first one is made here. Until it
    // exists, q51registerwire refuses its writes.
    auto initial = std::make_shared<Q51Register>();
    initial->baseAddress = kBaseAddress;
    registerUpdate(initial);
  }
  const Q51Output& o = *record;
  if (!m_output.admit(record, kept)) return;
  updateSubwire("analog_out_hv", o.hv);
  updateSubwire("analog_out_dac_1", o.dac[0]);
  updateSubwire("analog_out_dac_2", o.dac[1]);
  updateSubwire("digital_out_enable_external_hv", o.enableExternalHv != 0);
  // Two switches share one word: bit 1 is the relay and bit 0 the actuator. A value of 2 shows the
  // relay on and the actuator off, and 3 shows both on.
  updateSubwire("digital_out_relay_enable", (o.actuatorDigitals & 2) != 0);
  updateSubwire("digital_out_actuator_enable", (o.actuatorDigitals & 1) != 0);
  updateSubwire("int_out_digitals", static_cast<int>(o.digitals));
}

void q51wire::compensation(std::shared_ptr<const Q51Compensation> record, bool kept) {
  const Q51Compensation& c = *record;
  if (!m_compensation.admit(record, kept)) return;
  VantorDDS::FloatSeq values;
  // Gain and offset alternate: channel 3 is at 6 and 7, channel 127 at 254 and 255, and the hcc
  // pair follows at 256 and 257. q51compensationwire reads a written vector in this same order, so
  // a value read can be written back.
  values.length(kCompensationValues);
  for (unsigned i = 0; i < 128; ++i) {
    values[2 * i] = c.gain[i];
    values[2 * i + 1] = c.offset[i];
  }
  values[256] = c.hccGain;
  values[257] = c.hccOffset;
  updateSubwire("analog[258]_out_offset_vector", values);
}

void q51wire::calibration(std::shared_ptr<const Q51Calibrations> record, bool kept) {
  const Q51Calibrations& c = *record;
  if (!m_calibrations.admit(record, kept)) return;
  VantorDDS::FloatSeq values;
  // Four valid words come first, then gain and offset in turn: channel 0 at 4 and 5, channel 127
  // at 258 and 259. The set shown and written is channels[0]; further sets in the record are not
  // shown here.
  values.length(kCalibrationValues);
  for (unsigned i = 0; i < 4; ++i) values[i] = static_cast<float>(c.channels[0].valid[i]);
  for (unsigned j = 0; j < 128; ++j) {
    values[4 + 2 * j] = c.channels[0].gain[j];
    values[5 + 2 * j] = static_cast<float>(c.channels[0].offset[j]);
  }
  updateSubwire("analog[260]_out_current_calibration", values);
}

void q51wire::dosimetrySettings(std::shared_ptr<const Q51DosimetrySettings> record, bool kept) {
  const Q51DosimetrySettings& d = *record;
  if (!m_dosimetry.admit(record, kept)) return;
  // The channel counts in units of 1e-9 of the record's value, so a stored 2.5e-9 shows as 2.5.
  // The write multiplies by the same factor.
  updateSubwire("analog_out_target_dose", static_cast<float>(d.targetDose / 1e-9));
  updateSubwire("digital_out_opt_enable", d.optEnable != 0);
}

// Called with the initial record from output() and with the records that register writes keep. The
// status of the last access stays in the record and has no channel.
void q51wire::registerUpdate(std::shared_ptr<const Q51Register> record, bool kept) {
  const Q51Register& r = *record;
  if (!m_register.admit(record, kept)) return;
  updateSubwire("int_out_register_offset", static_cast<int>(r.offset));
  updateSubwire("int_out_register_contents", static_cast<int>(r.contents));
  updateSubwire("int_out_base_address", static_cast<int>(r.baseAddress));
}

bool q51wire::ProcessAuxiliaryReadbacks(std::shared_ptr<const Q51AuxiliaryReadbacks> record) {
  restartStatusTimer();
  const Q51AuxiliaryReadbacks& a = *record;
  // Kept for auxiliaryReadbacks(), which scripts or other callers may ask from outside the worker.
  m_auxiliary.set(a);
  // The shift binds tighter than the &, so this is bit 17 alone. With status 0x30000 both bits 16
  // and 17 are set: target reached shows true and opt enabled false. With 0x10000 opt enabled
  // shows true.
  const bool targetReached = (a.status >> 17 & 1) != 0;
  updateSubwire("digital_in_opt_enabled", (a.status >> 16 & 1) != 0 && !targetReached);
  updateSubwire("digital_in_hcc_target_reached", targetReached);
  updateSubwire("int_in_interlock_readbacks", static_cast<int>(a.interlockReadbacks));
  updateSubwire("analog_in_internal_hv", a.internalHv);
  updateSubwire("analog_in_external_hv", a.externalHv);
  // Bits 12 to 15 as a number from 0 to 15: a status of 0x5000 gives 5.
  updateSubwire("int_in_digitals", static_cast<int>(a.status >> 12 & 0xF));
  return true;
}

void q51wire::checkConnectionStatus() {
  updateSubwire("digital_in_connection_status", m_q51->isConnected());
}

// Used at the first output record and again after a discriminator write, which relies on it to
// bring the new value to its channel.
void q51wire::updateVariousSubwires() {
  updateVersionSubwires(*this, *m_q51, kBaseAddress);
  updateSubwire("string_in_ip_address", int_to_address(m_q51->IPAddress()));
  updateSubwire("analog_out_discriminator", discriminator());
}

// The scalar channels of a sample, on the worker; processStripData handles the arrays of the same
// sample through a separate path.
void q51wire::data(std::shared_ptr<const Q51Data> sample) {
  const Q51Data& d = *sample;
  m_data.set(d);
  updateSubwire("analog_in_adc_1", d.adc[0]);
  updateSubwire("analog_in_adc_2", d.adc[1]);
  updateSubwire("digital_in_measuring", (d.state & 1) != 0);
  updateSubwire("int_in_integration_time", static_cast<int>(d.integrationTime));
  const auto c = configuration();
  const float t = samplePeriod(c.get());
  // The channels above need no period and are already updated. The three below keep their last
  // values while the configuration is missing or its period is 0.
  if (!c || t == 0.0f) return;
  // Readings cover one whole sample, so they are divided by its length: 2e-9 over a period of
  // 0.001 s shows as 2e-6.
  updateSubwire("analog_in_hcc", d.hcc / t);
  updateSubwire("analog_in_hcc_processed", d.hccProcessed / t);
  updateSubwire("analog_in_hcc_dose", d.hccDose / t);
}

// Builds the strip array, and from it the pad image when a chamber type is configured. Both come
// from one sample and one configuration snapshot, so a configuration arriving meanwhile cannot mix
// two periods in one result.
void q51wire::processStripData(std::shared_ptr<const Q51Data> sample) {
  const Q51Data& d = *sample;
  const auto c = configuration();
  const float t = samplePeriod(c.get());
  const bool period = c && t != 0.0f;

  VantorDDS::FloatSeq strips;
  // Layout: 0 to 127 the strips, 128 the hcc, 129 and 130 the stamp's seconds and nanoseconds, 131
  // to 134 the four mask words. Clients depend on these positions.
  strips.length(kStripValues);
  strips[128] = period ? d.hcc / t : kNoPeriod;
  for (unsigned i = 0; i < 128; ++i) strips[i] = period ? d.current[i] / t : kNoPeriod;
  strips[129] = static_cast<float>(d.timestamp.tv_sec);
  strips[130] = static_cast<float>(d.timestamp.tv_nsec);
  // The masks are bit patterns carried in a float array; a reader has to turn them back into
  // words, not use them as numbers.
  for (unsigned w = 0; w < 4; ++w) strips[131 + w] = bitsAsFloat(d.channelMask[w]);

  std::shared_ptr<wire> current;
  if (subwire("analog[135]_in_current", current)) {
    // The sample's own time is set ahead of the values, so they are not shown under the previous
    // sample's stamp.
    current->updateTimestamp(stampOf(d.timestamp.tv_sec, d.timestamp.tv_nsec));
    current->updateChannels(strips);
  }

  // Chamber type 0 means no pad image: the pad channel keeps its last values. Any other type is
  // passed on as the mode of the pad calculation.
  if (!c || c->fit.curveFitChamberType == 0) return;
  const int32_t mode = static_cast<int32_t>(c->fit.curveFitChamberType);
  float currents[128];
  float flags[128];
  for (unsigned i = 0; i < 128; ++i) {
    currents[i] = strips[i];
    // One flag per strip from the mask words: strip 37 is word 1, bit 5. The shift is done before
    // the &.
    flags[i] = (d.channelMask[i / 32] >> (i % 32) & 1) ? 1.0f : 0.0f;
  }
  float image[kel_math::kPadGridCells];
  float flagImage[kel_math::kPadGridCells];
  kel_math::PadMoments<float> moments(currents, 128, 1);
  // The discriminator is the threshold for the current image. It is read afresh for each sample,
  // so a newly written value applies from the next one.
  moments.calculate(mode, discriminator(), image);
  // The strip flags go through the same strip-to-pad calculation as the currents, with threshold
  // 0. That shows which pads a flagged strip reaches without a second mapping table to keep in
  // step.
  kel_math::PadMoments<float> flagMoments(flags, 128, 1);
  flagMoments.calculate(mode, 0.0f, flagImage);
  uint32_t padFlags[5] = {};
  // 144 pads need five 32-bit words; pad 143 lands in word 4, bit 15. Pads above 0.5 in the flag
  // image count as flagged.
  for (unsigned k = 0; k < 144; ++k)
    if (flagImage[k] > 0.5f) padFlags[k / 32] |= 1u << (k % 32);

  VantorDDS::FloatSeq pads;
  // Layout: 0 to 143 the pads, 144 to 146 the hcc and stamp taken over from the strip array, 147
  // the validity, 148 to 157 the moments, 158 to 162 the pad flags. That makes 163, as in the
  // channel's name.
  pads.length(kPadValues);
  for (unsigned k = 0; k < 144; ++k) pads[k] = image[k];
  pads[144] = strips[128];
  pads[145] = strips[129];
  pads[146] = strips[130];
  const bool clean =
      !d.channelMask[0] && !d.channelMask[1] && !d.channelMask[2] && !d.channelMask[3];
  // Valid needs usable moments and a sample without a single flagged strip; one set mask bit is
  // enough to make this 0. The moments below are filled in either way, so a reader should look
  // here first.
  pads[147] = moments.valid() && clean ? 1.0f : 0.0f;
  // Radians to degrees with the sign turned: 0.5 rad shows as about -28.65.
  pads[148] = moments.angle() * 57.2958f * -1.0f;
  // Cell positions become distances from the middle of the grid at 6, with 3.8 per cell. A
  // centroid of 7 gives 3.8 here.
  pads[149] = (moments.centroidX() - 6.0f) * 3.8f;
  // The subtraction is the other way round than for x, so a growing row number moves the result
  // down: a centroid of 7 gives -3.8.
  pads[150] = (6.0f - moments.centroidY()) * 3.8f;
  pads[151] = moments.rmsX() * 3.8f;
  pads[152] = moments.rmsY() * 3.8f;
  pads[153] = moments.aspectRatio();
  pads[154] = moments.sum();
  pads[155] = moments.majorWidth() * 3.8f;
  pads[156] = moments.minorWidth() * 3.8f;
  pads[157] = moments.maxValue();
  for (unsigned w = 0; w < 5; ++w) pads[158 + w] = bitsAsFloat(padFlags[w]);
  updateSubwire("analog[163]_in_px_data", pads);
}

void q51wire::icreadbacks(std::shared_ptr<const Q51ICReadbacks> record) {
  const Q51ICReadbacks& r = *record;
  // The two low bits of the first word name the board version, and that decides which conversion
  // the three raw readings below go through.
  const IonChamber::Model model =
      IonChamber::modelFromBoardVersion(static_cast<unsigned char>(r.icWord1 & 3));
  // The conversions take the reference together with each reading, so use the one from the same
  // record and not one cached from earlier.
  const double reference = r.reference;
  updateSubwire("analog_in_ic_temp", static_cast<float>(IonChamber::convertTemperature(
                                         r.temperature, reference, model)));
  updateSubwire("analog_in_ic_pressure",
                static_cast<float>(IonChamber::convertPressure(r.pressure, reference, model)));
  updateSubwire("analog_in_ic_humidity",
                static_cast<float>(IonChamber::convertHumidity(r.humidity, reference, model)));
  updateSubwire("analog_in_ic_reference", r.reference);
}

// ------------------------------------------------------------ sample buffer

bool q51wire::ProcessData(const Q51Data* sample) {
  // Runs on the thread that delivers the sample, not on the worker. While buffering is off it
  // leaves before the copy is made.
  if (!m_buffering.load()) return true;
  // Copied before the lock is taken, so a script reading the buffer is not held up by the copying.
  auto copy = std::make_shared<const Q51Data>(*sample);
  bool dropped = false;
  {
    std::lock_guard<std::mutex> guard(m_bufferLock);
    m_buffer.push_back(std::move(copy));
    // The oldest sample gives way to the newest, so after each push the buffer holds at most
    // kMaxBufferedSamples.
    if (m_buffer.size() > kMaxBufferedSamples) {
      m_buffer.pop_front();
      dropped = true;
    }
  }
  // Logged after the lock is released, so that slow logging does not block readers of the buffer.
  if (dropped) logMessage("Q51 data buffer full - oldest sample dropped");
  return true;
}

void q51wire::bufferData(bool on) {
  logMessage(on ? "Data buffering enabled" : "Data buffering disabled");
  // Switching off stops new samples but leaves those already buffered; clearDataBuffer() empties
  // them.
  m_buffering.store(on);
}

std::vector<Q51Data*> q51wire::getData(unsigned count, unsigned timeoutMs) {
  // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls each millisecond and gives up at the deadline. With a timeout of 0 it does not wait and
  // takes what is there.
  while (getDataBufferSize() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<Q51Data*> result;
  std::lock_guard<std::mutex> guard(m_bufferLock);
  // Counted again under the lock, since another reader may have taken samples after the wait
  // ended. The result can therefore be shorter than count, or empty.
  const size_t n = std::min<size_t>(m_buffer.size(), count);
  result.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The caller owns these copies and gives them back through freeData(). Samples leave the
    // buffer as they are returned, oldest first, so each is handed out once.
    result.push_back(new Q51Data(*m_buffer.front()));
    m_buffer.pop_front();
  }
  return result;
}

void q51wire::freeData(std::vector<Q51Data*> samples) {
  // The list is passed by value, so the caller's own pointers stay as they were and must not be
  // used afterwards.
  for (Q51Data* s : samples) delete s;
}

void q51wire::clearDataBuffer() {
  std::lock_guard<std::mutex> guard(m_bufferLock);
  m_buffer.clear();
}

unsigned q51wire::getDataBufferSize() const {
  std::lock_guard<std::mutex> guard(m_bufferLock);
  return static_cast<unsigned>(m_buffer.size());
}

// ------------------------------------------------------------ registers

int16_t q51wire::setRegisterContents(unsigned address, unsigned value) {
  // The code comes back to the caller: 0 is success, and q51registerwire treats any other value as
  // an access that did not happen.
  return writeOneRegister(*m_q51, address, value);
}

q51wire::Q51Register q51wire::getRegisterContents(unsigned address) {
  // One access gives offset, contents and status. baseAddress is not filled in from the read, so
  // callers take over single fields and not the whole answer.
  const registeraccess read = readOneRegister(*m_q51, address);
  Q51Register answer;
  answer.offset = read.offset;
  answer.contents = read.contents;
  answer.status = read.status;
  return answer;
}

std::string q51wire::int_to_version(unsigned v) { return KELDeviceX5::versionText(v); }

std::string q51wire::int_to_address(unsigned v) {
  // Lowest byte first: 0x04030201 gives the parts 1, 2, 3 and 4 in that order.
  return std::to_string(v & 0xFF) + "." + std::to_string(v >> 8 & 0xFF) + "." +
         std::to_string(v >> 16 & 0xFF) + "." + std::to_string(v >> 24 & 0xFF);
}

// Decides whether a sample is new for one path. Each observer passes its own datapath, because the
// same sample reaches both of them, and with shared state the first would make the second take it
// for a repeat.
bool q51wire::newSequence(datapath& path, const Q51Data& sample) {
  const int byte = static_cast<int>(sample.flags & 0xFF);
  // The exchange stores the new number and returns the previous one in a single step, so two
  // threads bringing the same sample cannot both pass. Only the last number is compared: 7 after 7
  // is dropped, while 0 after 255 is new.
  if (path.sequence.exchange(byte) == byte) return false;
  // A different number may still belong to a sample that was overtaken on the way, so its stamp
  // must not be older than what this path has seen.
  return path.order.notLate(&sample.timestamp, sizeof sample.timestamp);
}

// ------------------------------------------------------------ observers

bool q51statehandler::ProcessData(Q51Data* d) {
  // A repeated or late sample is turned away before the copy and the post, so it costs the worker
  // nothing.
  if (!q51wire::newSequence(m_owner->m_stateSequence, *d)) return false;
  // The job may run after this callback has returned, so it gets its own copy and not the device's
  // pointer. The handlers below do the same.
  auto copy = std::make_shared<const Q51Data>(*d);
  m_owner->post([o = m_owner, copy] { o->data(copy); });
  return true;
}
bool q51statehandler::ProcessVariableConfiguration(Q51VariableConfiguration* c) {
  auto copy = std::make_shared<const Q51VariableConfiguration>(*c);
  // No sequence test here, unlike the samples: the record's age is judged later, by admit() on the
  // worker.
  m_owner->post([o = m_owner, copy] { o->configuration(copy); });
  return true;
}
bool q51statehandler::ProcessOutput(Q51Output* out) {
  auto copy = std::make_shared<const Q51Output>(*out);
  m_owner->post([o = m_owner, copy] { o->output(copy); });
  return true;
}
bool q51statehandler::ProcessCalibration(Q51Calibrations* c) {
  auto copy = std::make_shared<const Q51Calibrations>(*c);
  m_owner->post([o = m_owner, copy] { o->calibration(copy); });
  return true;
}
bool q51statehandler::ProcessCompensation(Q51Compensation* c) {
  auto copy = std::make_shared<const Q51Compensation>(*c);
  m_owner->post([o = m_owner, copy] { o->compensation(copy); });
  return true;
}
bool q51statehandler::ProcessICReadbacks(Q51ICReadbacks* r) {
  auto copy = std::make_shared<const Q51ICReadbacks>(*r);
  // These readbacks have no cache and no admit(); each one posted is shown in the order of the
  // queue.
  m_owner->post([o = m_owner, copy] { o->icreadbacks(copy); });
  return true;
}

// No type and no direction, since it has no value to show and is there for its observer part.
q51statewire::q51statewire(q51wire* owner)
    : kelreaderwire(KEL_ChannelNoType, KEL_ChannelNoDirection, owner) {}

bool q51currenthandler::ProcessDeviceEvent(DeviceEvent* event) {
  logDeviceEvent("[Q51 " + q51wire::int_to_address(m_owner->q51()->IPAddress()), *event);
  return true;
}

bool q51currenthandler::ProcessData(Q51Data* d) {
  // Uses the current path's own sequence, apart from the one q51statehandler keeps for the same
  // samples.
  if (!q51wire::newSequence(m_owner->m_currentSequence, *d)) return false;
  // Buffered here and not in the posted job, so scripts get samples even while the worker is
  // behind. Coming after the sequence test, repeats do not enter the buffer.
  m_owner->ProcessData(d);
  auto copy = std::make_shared<const Q51Data>(*d);
  m_owner->post([o = m_owner, copy] { o->processStripData(copy); });
  return true;
}

// Passes itself as the observer: the wire that shows the strips is also the object that receives
// the samples.
q51currentwire::q51currentwire(q51wire* owner)
    : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, this, owner) {}

bool q51biasinhandler::ProcessAuxiliaryReadbacks(Q51AuxiliaryReadbacks* r) {
  // The sub-wire keeps the latest readbacks for itself on the delivering thread; the owner shows
  // its channels later on the worker.
  m_last.set(*r);
  auto copy = std::make_shared<const Q51AuxiliaryReadbacks>(*r);
  m_owner->post([o = m_owner, copy] { o->ProcessAuxiliaryReadbacks(copy); });
  return true;
}

q51biasinwire::q51biasinwire(q51wire* owner)
    : kelreaderwire(KEL_ChannelAnalog, KEL_ChannelIn, this, owner) {}

bool q51rthandler::ProcessTimesliceDatabase(RTDatabase* database) {
  // The length is in bytes and each value takes four, so a remainder of one to three bytes is
  // ignored.
  const unsigned n = database->length / 4;
  if (n > q51wire::kTimesliceValues) {
    logMessage("Q51 Timeslice Database cannot be more than " +
               std::to_string(q51wire::kTimesliceValues));
    return false;
  }
  // One older than the one shown, a post that came late, is not shown.
  if (!m_order.notLate(&database->time, sizeof database->time)) return true;
  // The stamp is posted ahead of the values, so the queue brings them to the sub-wire in that
  // order.
  const timespec stamp = stampOf(database->time.tv_sec, database->time.tv_nsec);
  q51rtwire* const sub = m_subwire;
  m_owner->post([sub, stamp] { sub->updateTimestamp(stamp); });
  VantorDDS::FloatSeq values;
  values.length(q51wire::kTimesliceValues);
  // Entries beyond the database's length show 0 and not what an earlier, longer one left. A
  // database without a values pointer gives 0 throughout.
  for (unsigned i = 0; i < q51wire::kTimesliceValues; ++i) values[i] = 0.0f;
  for (unsigned i = 0; i < n && database->values; ++i) {
    // Put together byte by byte, lowest first, so the result does not depend on the host's byte
    // order or the buffer's alignment: 00 00 80 3F gives 0x3F800000.
    const uint8_t* at = database->values + 4 * i;
    const uint32_t bits = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                          static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
    values[i] = bitsAsFloat(bits);
  }
  m_owner->post([sub, values] { sub->updateChannels(values); });
  return true;
}

q51rtwire::q51rtwire(q51wire* owner)
    : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, this, owner) {}

// ------------------------------------------------------------ settable

q51configurationwire::q51configurationwire(q51wire* owner, Q51* const device, int configtype,
                                           KELChannelDataType type)
    : kelsettablewire(type, KEL_ChannelOut, device, owner), m_configtype(configtype) {}

// Six settable wires differ only in serviceSetConst, so one macro writes their identical
// constructors. A wire needing an extra argument, such as the configuration wire's type, is
// written out by hand.
#define Q51_SETTABLE_CTOR(name)                                          \
  name::name(q51wire* owner, Q51* const device, KELChannelDataType type) \
      : kelsettablewire(type, KEL_ChannelOut, device, owner) {}
Q51_SETTABLE_CTOR(q51compensationwire)
Q51_SETTABLE_CTOR(q51datawire)
Q51_SETTABLE_CTOR(q51calibrationwire)
Q51_SETTABLE_CTOR(q51registerwire)
Q51_SETTABLE_CTOR(q51biasoutwire)
Q51_SETTABLE_CTOR(q51commandwire)
#undef Q51_SETTABLE_CTOR

void q51configurationwire::serviceSetConst(const channel& c) {
  KELWriteVerdict* const verdict = KELWriteVerdict::current();
  // Noted before apply(), so that a refusal made earlier in the same verdict is not blamed on this
  // write.
  const bool refusedBefore = verdict && verdict->refused();
  apply(c);
  // Only the XML load has a status text, and "failure" is shown just when this very write was
  // refused. The success text is shown by apply() itself.
  if (m_configtype != 20 || !verdict || refusedBefore || !verdict->refused()) return;
  m_owner->showStatusText("failure");
}

void q51configurationwire::apply(const channel& c) {
  // The snapshot pairs the record with its generation, which goes back to keep() at the end. The
  // device takes whole records, so there must be one to start from, and a write before the first
  // is refused.
  const auto cached = m_owner->configurationSnapshot();
  if (!cached.record) {
    refuseWrite(
        "Error setting Q51 configuration out - Q51VariableConfiguration has not been received yet");
    return;
  }
  // A private copy: a value that turns out bad changes only this copy, and the cached record stays
  // as it was.
  Q51VariableConfiguration r = *cached.record;
  const std::string name = c.wireName();
  const char* const failed = "Error setting Q51 configuration out - ";
  int32_t v = 0;
  bool on = false;
  bool ok = true;
  XMLNode system;
  switch (m_configtype) {
    case 0: {
      // The channel is in seconds and the record in nanoseconds: 0.0001 becomes 100000. The
      // largest 32-bit count is about 2.147 s, so 3 s is refused.
      float seconds = 0.0f;
      int32_t ns = 0;
      // Refused outside the 32-bit nanoseconds it goes to.
      ok = setPointAsFloat(c, &seconds) &&
           truncatedInt32(static_cast<float>(static_cast<double>(seconds) * 1e9), &ns);
      r.integrationTime.tv_sec = 0;
      r.integrationTime.tv_nsec = ns;
      break;
    }
    case 1: {
      // The bounds keep the cast to a 64-bit integer defined; NaN fails both comparisons and is
      // refused. After the cut to 32 bits, 4294967297 arrives as 1.
      double d = 0.0;
      // The low 32 bits of the 64-bit integer.
      ok = setPointAsNumber(c.setPoint(), &d) && d > -9.2e18 && d < 9.2e18;
      if (ok) r.analogConversionsPerSample = static_cast<uint32_t>(static_cast<int64_t>(d));
      break;
    }
    case 2:
      ok = setPointAsInt32(c, &v);
      if (ok && (v > 255 || v < 1)) {
        refuseWrite("Error setting config out - Conversions per sample out of range (1-255)");
        return;
      }
      // If the set point could not be read, v is not meaningful here, but the test of ok after the
      // switch returns before r is used. The other cases rely on that too.
      r.conversionsPerSample = static_cast<uint32_t>(v);
      break;
    case 3:
      ok = setPointAsInt32(c, &v);
      if (ok && (v < 0 || v > 3)) {
        refuseWrite("Error setting Q51 configuration out - value out of range");
        return;
      }
      r.hcc.range = v;
      break;
    case 4:
      // Read straight into the copy without a range check here, so the device has the last word on
      // the mode.
      ok = setPointAsInt32(c, &r.analogInputMode);
      break;
    case 5:
      ok = setPointAsInt32(c, &v);
      // A negative number wraps round to a large unsigned one: -1 is stored as 4294967295.
      r.hcc.filter = static_cast<uint32_t>(v);
      break;
    case 6:
      ok = setPointAsBool(c, &on);
      r.hcc.combineChannels = on ? 1 : 0;
      break;
    case 7:
      ok = setPointAsFloat(c, &r.hcc.monitorCharge);
      break;
    case 8:
      ok = setPointAsBool(c, &on);
      // The reverse of what configuration() shows: true is stored as alignment 0.
      r.hcc.alignment = on ? 0 : 1;
      break;
    case 9:
      ok = setPointAsInt32(c, &r.startTriggerSource);
      break;
    case 10:
      ok = setPointAsInt32(c, &r.pauseTriggerSource);
      break;
    case 11:
      ok = setPointAsInt32(c, &r.stopTriggerSource);
      break;
    case 12:
      ok = setPointAsInt32(c, &r.triggerPolarity);
      break;
    case 13:
      ok = setPointAsInt32(c, &v);
      r.stopCount = static_cast<uint32_t>(v);
      break;
    case 14:
      ok = setPointAsInt32(c, &v);
      r.burstCount = static_cast<uint32_t>(v);
      break;
    case 15:
      ok = setPointAsBool(c, &on);
      r.calibrationSource = on ? 1 : 0;
      break;
    case 16:
      ok = setPointAsInt32(c, &v);
      // From the channel's count starting at 1 to the record's starting at 0: 5 is stored as 4. A
      // written 0 wraps to 4294967295.
      r.calibrationChannel = static_cast<uint32_t>(v) - 1u;
      break;
    case 17:
      ok = setPointAsBool(c, &on);
      r.bufferedAcquisition = on ? 1 : 0;
      break;
    case 20:
      if (!loadFile(c, &r, &system)) {
        // loadFile has already given the reason, so this refusal adds no text of its own.
        refuseWrite();
        return;
      }
      break;
    case 21:
      ok = setPointAsInt32(c, &v);
      r.fit.curveFitChamberType = static_cast<uint32_t>(v);
      break;
    default:
      refuseWrite("Q51ConfigurationWire ServiceSet() Error: " + name);
      return;
  }
  if (!ok) {
    refuseWrite(failed + name);
    return;
  }
  // The device must take the record before anything is cached; a refusal leaves the cache and the
  // channels alone.
  if (!commandTaken(failed + name,
                    [&](KEL_Return* result) { return m_device->SetConfiguration(r, result); }))
    return;
  // The document follows the plain configuration, which loadFile has set to fixed starting values,
  // so the file's settings are applied on top of them.
  if (m_configtype == 20) {
    // The document read and checked once is the one the device gets.
    KEL_Return result;
    result.Status = None;
    hostconfiguring ownSteps;
    const bool configured = m_device->ConfigureXML(system, KELDeviceX5::ConfigureExisting, &result);
    // Either sign of trouble counts: a false return or a status other than None. The text is only
    // stored here, since serviceSetConst shows "failure" once it sees the refusal.
    if (!configured || result.Status != None) {
      refuseWrite("Unable to Configure RT Map");
      m_owner->setStatusText("failure");
    } else {
      m_owner->showStatusText("success");
    }
  }
  // Reached even when the document failed, because the device took the configuration sent before
  // it and the cache has to follow.
  const auto copy = m_owner->keep(r, cached.generation);
  // keep() may return nothing, and then nothing is posted. The true marks the record as one from a
  // write, which admit() is told.
  if (copy) m_owner->post([w = m_owner, copy] { w->configuration(copy, true); });
}

bool q51configurationwire::loadFile(const channel& c, Q51VariableConfiguration* r,
                                    XMLNode* system) {
  const VantorDDS::PropertyValue v = c.setPoint();
  // Only a string can name a file; other kinds of set point are refused before a file is touched.
  if (v._d() != VantorDDS::kind::String) {
    refuseWrite("Error setting Q51 configuration out - " + c.wireName());
    return false;
  }
  std::string file = v.stringValue();
  // ".xml" is looked for anywhere in the name: "run1" becomes "run1.xml", while "run1.xml.old" is
  // left as it is.
  if (file.find(".xml") == std::string::npos) file += ".xml";
  logMessage("Configuring file: " + file);

  XMLResults parsed;
  // Only a plain file is read: a pipe or a device would hold the writer or
  // never end.
  std::error_code ignored;
  // The error_code form does not throw. A missing file or an unreadable path gives false and is
  // reported as not found.
  if (!std::filesystem::is_regular_file(file, ignored))
    parsed.error = eXMLErrorFileNotFound;
  else
    *system = XMLNode::parseFile(file.c_str(), "system", &parsed);
  // A parse without an error can still lack the "system" element, and such a document must not
  // reach the device.
  if (parsed.error == eXMLErrorNone && system->isEmpty()) parsed.error = eXMLErrorFirstTagNotFound;
  if (parsed.error != eXMLErrorNone) {
    std::string quoted;
    for (char ch : file) {
      // A quote or ampersand in the file name is marked with an ampersand in front, so "a&b" is
      // written as "a&&b" inside the quoted text.
      if (ch == '"' || ch == '&') quoted += '&';
      quoted += ch;
    }
    // The write's one line says it.
    refuseWrite("Error parsing XML file: \"" + quoted + "\": " + XMLNode::getError(parsed.error) +
                " at line " + std::to_string(parsed.nLine) + ", column " +
                std::to_string(parsed.nColumn));
    m_owner->setStatusText("failure");
    return false;
  }
  // Sets the starting point for a file-driven setup: one conversion per sample of the longest
  // integration time, with no stop or burst count. Fields not named here keep the values of the
  // cached record. Nothing is changed when the file could not be read.
  r->integrationTime.tv_sec = 0;
  r->integrationTime.tv_nsec = Q51::MAX_INT_TIME_NS;
  r->conversionsPerSample = 1;
  r->acquisitionMode = 1;
  r->bufferedAcquisition = 0;
  r->stopCount = 0;
  r->burstCount = 0;
  r->savedMarker = 1;
  return true;
}

// Picks the command by the wire's name. Most branches fill result and go on to the common check at
// the end; initiate returns early, and the target dose checks its own answer first.
void q51commandwire::serviceSetConst(const channel& c) {
  const std::string name = c.wireName();
  KEL_Return result;
  result.Status = None;
  bool on = false;
  int32_t v = 0;
  bool ok = true;
  if (name == "digital_out_initiate") {
    if (!setPointAsBool(c, &on)) {
      refuseWrite("Error setting Q51CommandWire");
      return;
    }
    if (!commandTaken("Error setting Q51 initiate", [&](KEL_Return* r) {
          // One channel does both: true initiates, false aborts.
          return on ? m_device->Initiate(r) : m_device->Abort(r);
        }))
      return;
    // The initiate shows the command the device took.
    updateChannels(on);
    return;
  } else if (name == "analog_out_target_dose") {
    const auto cached = m_owner->dosimetrySnapshot();
    if (!cached.record) {
      refuseWrite("Error setting target dose - Q51DosimetrySettings has not been received yet");
      return;
    }
    // The whole settings record is sent, so the fields not written come from the cache.
    Q51DosimetrySettings d = *cached.record;
    float dose = 0.0f;
    if (!setPointAsFloat(c, &dose)) {
      refuseWrite("Error setting target dose");
      return;
    }
    // The channel's unit is 1e-9 of the record's: 2.5 is sent as 2.5e-9, the reverse of
    // dosimetrySettings().
    d.targetDose = static_cast<double>(dose) * 1e-9;
    // A new target dose goes out with the enable off, and digital_out_opt_enable shows that once
    // the kept record is posted. Enabling again is a separate write.
    d.optEnable = 0;
    if (!commandTaken("Error setting target dose",
                      [&](KEL_Return* r) { return m_device->SetDosimetry(d, r); }))
      return;
    const auto copy = m_owner->keep(d, cached.generation);
    if (copy) m_owner->post([w = m_owner, copy] { w->dosimetrySettings(copy, true); });
  } else if (name == "digital_out_opt_enable") {
    ok = setPointAsBool(c, &on);
    // No callback is given and result is not passed, so it stays None and the check at the end
    // reports nothing about this command.
    if (ok) m_device->SetBeamEnable(on, KELMessagePriority(1), nullptr);
  } else if (name == "digital_out_test_ab") {
    ok = setPointAsBool(c, &on);
    // The value selects the test: true runs B, false runs A.
    if (ok && on)
      m_device->interlockBoard().TestB(&result);
    else if (ok)
      m_device->interlockBoard().TestA(&result);
  } else if (name == "digital_out_interlock_enable") {
    ok = setPointAsBool(c, &on);
    if (ok) m_device->interlockBoard().SetEnabled(on, &result);
  } else if (name == "digital_out_clear_errors") {
    // The set point is not read, so writing any value clears, false included.
    m_device->ClearError(&result);
  } else if (name == "digital_out_set_interlock") {
    ok = setPointAsBool(c, &on);
    if (ok) m_device->interlockBoard().SetInterlock(on, KELMessagePriority(1), nullptr);
  } else if (name == "int_out_calibrate") {
    ok = setPointAsInt32(c, &v);
    if (ok) m_device->Calibrate(v, &result);
  } else if (name == "digital_out_clear_calibrations") {
    m_device->ClearCalibration(&result);
  } else if (name == "analog_out_discriminator") {
    float d = 0.0f;
    ok = setPointAsFloat(c, &d);
    if (ok) {
      // Held by this wire and not sent to the device: it is the threshold processStripData uses.
      // The post brings it to the channel on the worker.
      m_owner->setDiscriminator(d);
      m_owner->post([w = m_owner] { w->updateVariousSubwires(); });
    }
  } else {
    refuseWrite("Q51CommandWire ServiceSet() Error: " + name);
    return;
  }
  if (!ok) {
    refuseWrite("Error setting Q51CommandWire");
    return;
  }
  // Reports what the branches above left in result. One that made no synchronous call left None,
  // which counts as taken.
  commandTaken("Error setting Q51CommandWire", true, result);
}

void q51biasoutwire::serviceSetConst(const channel& c) {
  const auto cached = m_owner->outputSnapshot();
  if (!cached.record) {
    refuseWrite("Error setting Q51 bias out out - Q51Output has not been received yet");
    return;
  }
  // SetOutput takes the full record, so each write changes one part of a copy and sends the rest
  // as last known.
  Q51Output o = *cached.record;
  const std::string name = c.wireName();
  bool ok = true;
  bool on = false;
  if (name == "analog_out_hv") {
    float v = 0.0f;
    ok = setPointAsFloat(c, &v);
    if (ok) {
      // The two limits are moved only when the new voltage lies outside them, to 0.5 beyond it.
      // For 100 with limits of 20 and 50, outputFloat2 stays at 20 and outputFloat1 goes from 50
      // to 100.5.
      if (o.outputFloat2 > v) o.outputFloat2 = v - 0.5f;
      if (o.outputFloat1 < v) o.outputFloat1 = v + 0.5f;
      o.hv = v;
      // The voltage also sets the enable: 0 switches it off, any other value on.
      // digital_out_enable_external_hv can change it on its own afterwards.
      o.enableExternalHv = v != 0.0f ? 1 : 0;
    }
  } else if (name == "digital_out_enable_external_hv") {
    ok = setPointAsBool(c, &on);
    o.enableExternalHv = on ? 1 : 0;
  } else if (name == "digital_out_relay_enable" || name == "digital_out_actuator_enable") {
    ok = setPointAsBool(c, &on);
    const uint32_t bit = name == "digital_out_relay_enable" ? 2u : 1u;
    // Only this wire's bit changes: from 3, switching the relay off leaves 1, with the actuator
    // still on. The bits must match those output() shows.
    o.actuatorDigitals = on ? o.actuatorDigitals | bit : o.actuatorDigitals & ~bit;
  } else if (name == "analog_out_dac_1") {
    ok = setPointAsFloat(c, &o.dac[0]);
  } else if (name == "analog_out_dac_2") {
    ok = setPointAsFloat(c, &o.dac[1]);
  } else if (name == "int_out_digitals") {
    int32_t v = 0;
    ok = setPointAsInt32(c, &v);
    o.digitals = static_cast<uint32_t>(v);
  } else {
    refuseWrite("Q51biasoutwire ServiceSet() Error: " + name);
    return;
  }
  if (!ok) {
    refuseWrite("Error setting Q51 bias out");
    return;
  }
  if (!commandTaken("Error setting Q51 bias out",
                    [&](KEL_Return* result) { return m_device->SetOutput(o, result); }))
    return;
  // Kept only after the device took it, so the next write builds on values the device has
  // accepted.
  const auto copy = m_owner->keep(o, cached.generation);
  if (copy) m_owner->post([w = m_owner, copy] { w->output(copy, true); });
}

void q51compensationwire::serviceSetConst(const channel& c) {
  const auto cached = m_owner->compensationSnapshot();
  if (!cached.record) {
    refuseWrite("Error setting Q51 compensation- Q51Compensation has not been received yet");
    return;
  }
  Q51Compensation comp = *cached.record;
  const std::string name = c.wireName();
  if (name == "analog[258]_out_offset_vector") {
    std::vector<double> s;
    // Too short a vector is refused whole, as the missing entries would have no value. Entries
    // beyond the needed count are ignored.
    if (!setPointAsNumbers(c, &s) || s.size() < q51wire::kCompensationValues) {
      refuseWrite("Error setting Q51 compensation out: " + name + " needs " +
                  std::to_string(q51wire::kCompensationValues) + " values");
      return;
    }
    bool ok = true;
    // Stops at the first number that does not fit a float. comp is a local copy, so a half-filled
    // one is thrown away and the device sees nothing of it.
    for (unsigned i = 0; i < 128 && ok; ++i)
      ok = narrowedFloat(s[2 * i], &comp.gain[i]) && narrowedFloat(s[2 * i + 1], &comp.offset[i]);
    if (!ok || !narrowedFloat(s[256], &comp.hccGain) || !narrowedFloat(s[257], &comp.hccOffset)) {
      refuseWrite("Error setting Q51 compensation out: " + name + " value out of range");
      return;
    }
  } else if (name == "digital_out_clear_offset_vector") {
    // Gain 1 and offset 0 throughout, the values that leave a reading unchanged. The set point is
    // not looked at, so writing false clears as well.
    comp.hccGain = 1.0f;
    comp.hccOffset = 0.0f;
    for (unsigned i = 0; i < 128; ++i) {
      comp.gain[i] = 1.0f;
      comp.offset[i] = 0.0f;
    }
  } else {
    refuseWrite("Q51CompensationWire ServiceSet() Error: " + name);
    return;
  }
  if (!commandTaken("Error setting Q51 compensation out",
                    [&](KEL_Return* r) { return m_device->SetCompensation(comp, r); }))
    return;
  const auto copy = m_owner->keep(comp, cached.generation);
  if (copy) m_owner->post([w = m_owner, copy] { w->compensation(copy, true); });
}

void q51calibrationwire::serviceSetConst(const channel& c) {
  const auto cached = m_owner->calibrationSnapshot();
  if (!cached.record) {
    refuseWrite("Error setting Q51 calibrations - Q51Calibrations has not been received yet");
    return;
  }
  Q51Calibrations cal = *cached.record;
  const std::string name = c.wireName();
  // Turns away the pad data wire, which is of this class too.
  if (name != "analog[260]_out_current_calibration") {
    refuseWrite("Q51CalibrationWire ServiceSet() Error: " + name);
    return;
  }
  std::vector<double> s;
  if (!setPointAsNumbers(c, &s) || s.size() < q51wire::kCalibrationValues) {
    refuseWrite("Error setting Q51 calibration: " + name + " needs " +
                std::to_string(q51wire::kCalibrationValues) + " values");
    return;
  }
  bool ok = true;
  // The bounds keep the cast to a 64-bit integer defined, and NaN fails them. The loop ends at the
  // first bad value and the next one is then skipped.
  for (unsigned i = 0; i < 4 && ok; ++i) {
    // The low 32 bits of the 64-bit integer.
    ok = s[i] > -9.2e18 && s[i] < 9.2e18;
    if (ok) cal.channels[0].valid[i] = static_cast<uint32_t>(static_cast<int64_t>(s[i]));
  }
  for (unsigned j = 0; j < 128 && ok; ++j) {
    // Gains are floats and offsets 32-bit integers, so each has its own conversion and its own
    // range to pass.
    ok = narrowedFloat(s[4 + 2 * j], &cal.channels[0].gain[j]) &&
         truncatedInt32(s[5 + 2 * j], &cal.channels[0].offset[j]);
  }
  if (!ok) {
    refuseWrite("Error setting Q51 calibration");
    return;
  }
  if (!commandTaken("Error setting Q51 calibration",
                    [&](KEL_Return* result) { return m_device->SetCalibration(cal, result); }))
    return;
  const auto copy = m_owner->keep(cal, cached.generation);
  if (copy) m_owner->post([w = m_owner, copy] { w->calibration(copy, true); });
}

// Offset, contents and base address only fill the cached record. The command wire then does the
// access with what it finds there, so those three must be written before it.
void q51registerwire::serviceSetConst(const channel& c) {
  const auto cached = m_owner->regSnapshot();
  if (!cached.record) {
    refuseWrite("Error setting Q51 register- Q51Regiser has not been received yet");
    return;
  }
  q51wire::Q51Register r = *cached.record;
  const std::string name = c.wireName();
  int32_t v = 0;
  bool on = false;
  if (name == "int_out_register_offset" || name == "int_out_register_contents" ||
      name == "int_out_base_address") {
    if (!setPointAsInt32(c, &v)) {
      refuseWrite("Error reading or writing register");
      return;
    }
    // A reference into the copy, so one assignment serves all three names.
    uint32_t& field = name == "int_out_register_offset"     ? r.offset
                      : name == "int_out_register_contents" ? r.contents
                                                            : r.baseAddress;
    field = static_cast<uint32_t>(v);
  } else if (name == "digital_out_register_command") {
    if (!setPointAsBool(c, &on)) {
      refuseWrite("Error reading or writing register");
      return;
    }
    // The register's address is the sum of the two: base 0x100 with offset 4 reaches 0x104.
    const unsigned address = r.offset + r.baseAddress;
    // True writes the cached contents to the device, false reads the register into them.
    if (on) {
      r.status = m_owner->setRegisterContents(address, r.contents);
    } else {
      const q51wire::Q51Register read = m_owner->getRegisterContents(address);
      // Only contents and status are taken over, so the offset and base address the client set
      // stay in force for the next command.
      r.contents = read.contents;
      r.status = read.status;
    }
    // Only the device's own (negative) codes are logged; any code means the
    // access did not happen.
    if (r.status < 0)
      refuseWrite("Error reading or writing register");
    else if (r.status != 0)
      refuseWrite();
  } else {
    refuseWrite("Q51RegisterWire ServiceSet() Error: " + name);
    return;
  }
  // Kept after a refused access as well, so the record holds the status of the last attempt.
  const auto copy = m_owner->keep(r, cached.generation);
  if (copy) m_owner->post([w = m_owner, copy] { w->registerUpdate(copy, true); });
}

void q51datawire::serviceSetConst(const channel&) {
  // These channels are filled from samples, so there is nothing on the device to set.
  refuseWrite("Datawire serviceSet() has not been implemented");
}

}  // namespace interpreter_X5
