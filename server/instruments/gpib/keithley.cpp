/*
 * Turns channel writes into command strings for one instrument on a GPIB bus. The owner holds the
 * bus, the settings and the lock; its sub-wires hold only a pointer back to it, and serviceSet
 * works through that pointer. Mode, level and compliance are merely stored when written; a true on
 * the initiate wire sends them. Every string passes through send, which publishes the outcome on
 * "digital_in_error".
 */
#include "instruments/gpib/keithley.h"

#include "core/interpreterlog.h"
#include "core/util.h"
#include "instruments/textformat.h"

namespace interpreter_X5 {

namespace {

const interpreterdevice::kindregistration s_keithleyKind("keithley", [](channels::channelTable&,
                                                                        const std::string& name,
                                                                        const XMLNode& node) {
  return idevicelist{keithley::createkeithley(name, node)};
});

}  // namespace

ideviceptr keithley::createkeithley(const std::string& name, const XMLNode& node) {
  const int board = util::getRequiredAttribute<int>(node, "id");
  const int address = util::getRequiredAttribute<int>(node, "address");
  // Only the low 16 bits are kept: 0x10010 becomes 0x0010, address 16.
  return std::make_shared<keithley>(name, board, static_cast<uint16_t>(address & 0xFFFF));
}

keithley::keithley(const std::string& name, int32_t board, uint16_t address, gpib::library& bus)
    : interpreterdevice(name, KEITHLEY), m_bus(&bus), m_board(board), m_address(address) {
  m_wireMap["int_out_sourcemode"] =
      std::make_shared<keithley>(KEL_ChannelInteger, KEL_ChannelOut, this);
  m_wireMap["analog_out_sourcelevel"] =
      std::make_shared<keithley>(KEL_ChannelAnalog, KEL_ChannelOut, this);
  m_wireMap["analog_out_compliancevoltage"] =
      std::make_shared<keithley>(KEL_ChannelAnalog, KEL_ChannelOut, this);
  m_wireMap["digital_out_initiate"] =
      std::make_shared<keithley>(KEL_ChannelDigital, KEL_ChannelOut, this);
  m_wireMap["string_out_command"] =
      std::make_shared<keithley>(KEL_ChannelString, KEL_ChannelOut, this);
  m_wireMap["digital_in_error"] =
      std::make_shared<keithley>(KEL_ChannelDigital, KEL_ChannelIn, this);
}

// A sub-wire has no bus, so the methods that send must run on the owner.
keithley::keithley(KELChannelDataType type, KELChannelDataDirection direction, keithley* owner)
    : interpreterdevice(type, direction, KEITHLEY), m_owner(owner) {}

keithley::~keithley() = default;

bool keithley::initialize() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // A failed reset is only logged: the device still comes up, and the next initiate resets again.
  if (!reset())
    logMessage("[keithley] WARNING: could not reset keithley 238. Please check GPIB connection");
  return true;
}

bool keithley::start() { return true; }

bool keithley::stop() { return true; }

// Zero means not set: the limit then follows the source mode, 1 in mode 1 and 0.01 in any other.
// Writing 0 brings this default back.
float keithley::complianceVoltage() const {
  if (m_compliance != 0.0f) return m_compliance;
  return m_sourceMode == 1 ? 1.0f : 0.01f;
}

void keithley::complianceVoltage(float volts) { m_compliance = volts; }

bool keithley::success() {
  const bool ok = (m_bus->ThreadIbsta() & gpib::ERR) == 0;
  m_wireMap["digital_in_error"]->updateChannels(ok);
  return ok;
}

bool keithley::send(const std::string& text) {
  m_bus->Send(m_board, m_address, text.data(), static_cast<long>(text.size()), gpib::NLend);
  return success();
}

bool keithley::reset() {
  m_bus->SendIFC(0);
  m_bus->SendLLO(0);
  return send("J0X");
}

// Built from the stored settings at each call. Mode 1, level 5 and no compliance set give
// "F1,0O0P0Z0S1W1B5,0,0L1,0XM0,XM8,X".
bool keithley::configure() {
  return send(textformat::format("F%d,0O0P0Z0S1W1B%g,0,0L%g,0XM0,XM8,X", m_sourceMode,
                                 static_cast<double>(m_sourceLevel),
                                 static_cast<double>(complianceVoltage())));
}

bool keithley::operate(bool on) { return send(on ? "N1X" : "N0X"); }

bool keithley::sendTrigger() { return send("H0X"); }

bool keithley::sendCommand(const std::string& text) { return send(text); }

bool keithley::stopK() { return operate(false); }

// The first step that fails ends the sequence, so the output is not switched on after a failed
// configuration, and "digital_in_error" keeps showing that failure.
bool keithley::run() { return reset() && configure() && operate(true) && sendTrigger(); }

void keithley::serviceSet(channels::channel& c) {
  keithley* owner = m_owner;
  if (owner != nullptr) {
    const std::string wire = c.wireName();
    const VantorDDS::PropertyValue setPoint = c.setPoint();
    // Held across the whole sequence, so another writer cannot change a setting between the reset
    // and the trigger.
    std::lock_guard<std::recursive_mutex> guard(owner->m_lock);
    if (wire == "int_out_sourcemode") {
      owner->m_sourceMode = setPoint.intValue();
    } else if (wire == "analog_out_sourcelevel") {
      owner->m_sourceLevel = setPoint.floatValue();
    } else if (wire == "analog_out_compliancevoltage") {
      owner->complianceVoltage(setPoint.floatValue());
    } else if (wire == "digital_out_initiate") {
      if (setPoint.booleanValue())
        owner->run();
      else
        owner->stopK();
    } else if (wire == "string_out_command") {
      owner->sendCommand(setPoint.stringValue());
    }
  }
  // The written channel reads back what was written, whatever the outcome.
  c.update(c.setPoint());
}

}  // namespace interpreter_X5
