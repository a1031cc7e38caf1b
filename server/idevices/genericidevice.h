#ifndef INTERPRETER_X5_GENERICIDEVICE_H
#define INTERPRETER_X5_GENERICIDEVICE_H

// The stand-in made for an element of a kind the server does not build while
// unsupported devices are ignored (engine "dds"). It does no control work: it
// gives the element's IDevices names, custom types and a parent, and a
// pass-through sub-wire per wire name, so that their channels bind and are
// read and written like any other.

#include <string>

#include "XMLNode.h"
#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class genericidevice : public interpreterdevice {
 public:
  // Every element below node (node included, `channels` skipped) carrying both
  // `name` and `type`; name is not used.
  static idevicelist creategenericidevice(const std::string& name, const XMLNode& node);

  explicit genericidevice(const std::string& name);
  // A pass-through sub-wire of owner.
  genericidevice(KELChannelDataType type, KELChannelDataDirection direction, genericidevice* owner);

  // Makes the sub-wire of the channel's wire name on first use.
  void addChannel(channels::channel* c) override;

  genericidevice* owner() const { return m_owner; }

 protected:
  static void searchForDevices(const XMLNode& node, idevicelist& list);

 private:
  genericidevice* m_owner = nullptr;
};

}  // namespace interpreter_X5

#endif
