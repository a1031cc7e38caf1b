/*
 * Collects the operand names on the first wire write and passes that list to the kind's evaluate
 * on each write.
 */
#include "idevices/MathsIDevice.h"

#include <algorithm>

#include "core/util.h"

namespace interpreter_X5 {

MathsIDevice::MathsIDevice(const XMLNode& node) : XMLAOIDevice(node) {}

void MathsIDevice::onWireSet() {
  // Writers that arrive during the first build wait here until the list is complete; wires added
  // later do not become operands.
  std::call_once(m_built, [this] {
    const std::vector<std::string> wires = getWires();
    const util::NamePredicate isOperand = util::regexFilter(".*_out.*");
    std::copy_if(wires.begin(), wires.end(), std::back_inserter(m_operands), isOperand);
  });
  evaluate(m_operands);
}

void MathsIDevice::evaluate(const std::vector<std::string>&) {}

}  // namespace interpreter_X5
