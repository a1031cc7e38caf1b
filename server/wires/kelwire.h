#ifndef INTERPRETER_X5_KELWIRE_H
#define INTERPRETER_X5_KELWIRE_H

// Base of the device wires: a mainwire bound to one hardware node of the
// device library, named after the node. A model's wire supplies the handler
// that the library hands the node's replies and updates to, and applies the
// device's configuration entries of the system description.
//
// The hardware engine destroys the library's hardware tree before its wire
// table, so a wire's destructor must not touch its node.

#include <string>

#include "KELHardware.h"
#include "core/wire.h"

class KELApplication;

namespace interpreter_X5 {

class kelwire : public mainwire {
 public:
  explicit kelwire(KELHardware* hardware);
  ~kelwire() override;

  KELHardware* hardware() const { return m_hardware; }
  KELDeviceTypes deviceType() const { return m_hardware->deviceType(); }

  // The wire's handler of the node's callbacks, or null (the base has none).
  virtual KELApplication* kelapplication();
  // Applies the device's "configurations"/"configuration" entries of the
  // system description at path to the wire's configuration channels; the
  // base has no configuration channels.
  virtual void loadConfigurations(const std::string& path);

 protected:
  KELHardware* m_hardware;
};

}  // namespace interpreter_X5

#endif
