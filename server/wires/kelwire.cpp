#include "wires/kelwire.h"

#include <cassert>

namespace interpreter_X5 {

kelwire::kelwire(KELHardware* hardware)
    : mainwire(hardware ? hardware->deviceName() : ""), m_hardware(hardware) {
  assert(hardware);
}

kelwire::~kelwire() = default;

KELApplication* kelwire::kelapplication() { return nullptr; }

void kelwire::loadConfigurations(const std::string&) {}

}  // namespace interpreter_X5
