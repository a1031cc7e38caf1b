#ifndef INTERPRETER_X5_MATHSIDEVICE_H
#define INTERPRETER_X5_MATHSIDEVICE_H

// Combines the values of its operand wires (every wire whose name holds _out,
// typically pipe end points) into one result, evaluated after every write of
// any of its wires on the writer's thread. The operand list is fixed by the
// first write.

#include <mutex>
#include <string>
#include <vector>

#include "idevices/XMLAOIDevice.h"

namespace interpreter_X5 {

class MathsIDevice : public XMLAOIDevice {
 public:
  explicit MathsIDevice(const XMLNode& node);

  void onWireSet() override;
  // The base does nothing.
  virtual void evaluate(const std::vector<std::string>& operands);

 private:
  std::once_flag m_built;
  std::vector<std::string> m_operands;  // written once, under m_built
};

}  // namespace interpreter_X5

#endif
