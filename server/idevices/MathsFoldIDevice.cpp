/*
 * The constructor turns the operator property, "add" by default, into an operation, its start
 * value and its result wire. At most one of the two operation members is set, and evaluate tells
 * from it whether to fold booleans or floats. With an unknown operator neither is set, and
 * evaluate does nothing.
 */
#include "idevices/MathsFoldIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<MathsFoldIDevice> s_registration("maths_fold");
}

MathsFoldIDevice::MathsFoldIDevice(const XMLNode& node)
    : MathsIDevice(node), m_operator(getProperty<std::string>("operator", "add")) {
  if (m_operator == "and") {
    addNewWire("digital_in_state");
    m_booleanOperation = [](bool acc, bool x) { return acc && x; };
    // Neutral for "and", so an empty operand list gives true; "or" starts from false and gives
    // false.
    m_booleanStart = true;
  } else if (m_operator == "or") {
    addNewWire("digital_in_state");
    m_booleanOperation = [](bool acc, bool x) { return acc || x; };
    m_booleanStart = false;
  } else if (m_operator == "add") {
    addNewWire("analog_in_state");
    m_floatOperation = [](float acc, float x) { return acc + x; };
    m_floatStart = 0.0f;
  } else if (m_operator == "subtract") {
    addNewWire("analog_in_state");
    m_floatOperation = [](float acc, float x) { return acc - x; };
    // The first operand is subtracted as well: 5 and 3 give 0 - 5 - 3 = -8.
    m_floatStart = 0.0f;
  } else if (m_operator == "multiply") {
    addNewWire("analog_in_state");
    m_floatOperation = [](float acc, float x) { return acc * x; };
    m_floatStart = 1.0f;
  } else if (m_operator == "divide") {
    addNewWire("analog_in_state");
    m_floatOperation = [](float acc, float x) { return acc / x; };
    // The first operand divides as well: 2 and 4 give 1 / 2 / 4 = 0.125.
    m_floatStart = 1.0f;
  }
}

void MathsFoldIDevice::evaluate(const std::vector<std::string>& operands) {
  if (m_booleanOperation) {
    // Short-circuit: an operand that cannot change the result is not read.
    bool acc = m_booleanStart;
    for (const std::string& name : operands) {
      // Leaving the start value settles the result: an "and" that has turned false, or an "or"
      // that has turned true, cannot turn back.
      if (acc != m_booleanStart) break;
      acc = m_booleanOperation(acc, getWireBoolean(name, false));
    }
    setWire("digital_in_state", acc);
  } else if (m_floatOperation) {
    float acc = m_floatStart;
    for (const std::string& name : operands) acc = m_floatOperation(acc, getWireFloat(name, 0.0f));
    setWire("analog_in_state", acc);
  }
}

}  // namespace interpreter_X5
