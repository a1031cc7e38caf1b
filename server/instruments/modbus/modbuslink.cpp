#include "instruments/modbus/modbuslink.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <mutex>

#include "core/interpreterlog.h"
#include "osi/osiError.h"

namespace interpreter_X5 {

modbuslink::modbuslink(const std::string& address) : m_address(address) {}

modbuslink::~modbuslink() {
  if (m_context != nullptr) {
    modbus_close(m_context);
    modbus_free(m_context);
  }
}

bool modbuslink::connect() {
  if (m_context == nullptr) {
    m_context = modbus_new_tcp(m_address.c_str(), kPort);
    if (m_context == nullptr) {
      m_error = errno;
      return false;
    }
  }
  if (m_open) modbus_close(m_context);
  m_open = modbus_connect(m_context) >= 0;
  if (!m_open) m_error = errno;
  return m_open;
}

int modbuslink::note(int result) {
  if (result < 0) m_error = errno;
  return result;
}

int modbuslink::readRegisters(int address, int count, uint16_t* registers) {
  if (m_context == nullptr) {
    m_error = ENOTCONN;
    return -1;
  }
  return note(modbus_read_registers(m_context, address, count, registers));
}

int modbuslink::writeRegisters(int address, int count, const uint16_t* registers) {
  if (m_context == nullptr) {
    m_error = ENOTCONN;
    return -1;
  }
  return note(modbus_write_registers(m_context, address, count, registers));
}

int modbuslink::writeRegister(int address, uint16_t value) {
  if (m_context == nullptr) {
    m_error = ENOTCONN;
    return -1;
  }
  return note(modbus_write_register(m_context, address, value));
}

std::string modbuslink::errorText() const { return errorText(m_error); }

std::string modbuslink::errorText(int number) {
  // libmodbus gives a system error's text through strerror, which other
  // threads share.
  return number < MODBUS_ENOBASE ? devctl::osi::errorText(number) : modbus_strerror(number);
}

bool modbuslink::isException(int number) { return number >= EMBXILFUN && number <= EMBXGTAR; }

std::string modbuslink::describe(int number) {
  if (isException(number))
    return "Modbus exception " + std::to_string(number - MODBUS_ENOBASE) + " (" +
           errorText(number) + ")";
  return errorText(number);
}

modbussource::modbussource(const std::string& name, wire& channels, wire& status)
    : m_source(name, channels), m_status(status) {
  // Out of the loss's error only with its next text.
  m_source.keepUntilFresh(status);
}

void modbussource::lost(const std::string& why) {
  if (m_source.lost(why)) m_source.publish(m_status, propertyOf("lost: " + m_source.reason()));
}

void modbussource::answered() {
  if (m_source.answered()) m_source.publish(m_status, propertyOf(std::string("connected")));
}

void modbussource::status(const std::string& text) { m_source.publish(m_status, propertyOf(text)); }

std::string modbussource::refusal() const {
  return "link lost (" + m_source.reason() + "): not written";
}

std::string modbussource::unanswered(const std::string& what) {
  return what + "; the device may still apply it";
}

VantorDDS::PropertyValue propertyOf(int value) {
  VantorDDS::PropertyValue v;
  v.intValue(value);
  return v;
}

VantorDDS::PropertyValue propertyOf(float value) {
  VantorDDS::PropertyValue v;
  v.floatValue(value);
  return v;
}

VantorDDS::PropertyValue propertyOf(bool value) {
  VantorDDS::PropertyValue v;
  v.booleanValue(value);
  return v;
}

VantorDDS::PropertyValue propertyOf(const std::string& value) {
  VantorDDS::PropertyValue v;
  v.stringValue(value);
  return v;
}

}  // namespace interpreter_X5
