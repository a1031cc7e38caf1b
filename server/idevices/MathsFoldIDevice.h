#ifndef INTERPRETER_X5_MATHSFOLDIDEVICE_H
#define INTERPRETER_X5_MATHSFOLDIDEVICE_H

// Folds every operand with the one operator of the "operator" property:
// "and"/"or" publish on `digital_in_state`, "add", "subtract", "multiply" and
// "divide" on `analog_in_state`. The fold starts from the operator's start
// value, so "subtract" gives the negated sum and "divide" the reciprocal of
// the product. Any other operator publishes nothing.

#include <functional>
#include <string>

#include "idevices/MathsIDevice.h"

namespace interpreter_X5 {

class MathsFoldIDevice : public MathsIDevice {
 public:
  explicit MathsFoldIDevice(const XMLNode& node);

  void evaluate(const std::vector<std::string>& operands) override;

  std::string mathsOperator() const { return m_operator; }

 private:
  std::string m_operator;
  std::function<bool(bool, bool)> m_booleanOperation;
  bool m_booleanStart = false;
  std::function<float(float, float)> m_floatOperation;
  float m_floatStart = 0.0f;
};

}  // namespace interpreter_X5

#endif
