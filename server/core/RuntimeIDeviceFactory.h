#ifndef INTERPRETER_X5_RUNTIMEIDEVICEFACTORY_H
#define INTERPRETER_X5_RUNTIMEIDEVICEFACTORY_H

// The registry of the XML-defined IDevice kinds: element name to a function
// that builds the kind from its element. Each kind registers itself during
// static initialisation with one object in its own .cpp:
//   static RuntimeIDeviceFactory::Registration<Valve2RIDevice> s_registration("valve_2r");
// The server library is linked whole, so no registration is dropped.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KELRegistry.h"
#include "XMLNode.h"
#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class RuntimeIDeviceFactory {
 public:
  typedef interpreterdevice* (*createFunction)(const XMLNode& node);
  // A later registration of a name replaces the earlier one.
  typedef KELRegistry<std::string, createFunction, KELReplaceDuplicates> registry_t;

  // Made by its first use, so registrations of any translation unit find it.
  static registry_t& getMap();
  // Exact, case-sensitive.
  static bool isIDeviceRegistered(const std::string& name);
  // Builds the IDevice of a registered element and appends it to list; false
  // (nothing logged, list unchanged) for an element nobody registered. The
  // kind's constructor reports a bad element by throwing.
  static bool populateIDeviceList(const XMLNode& node,
                                  std::vector<std::shared_ptr<interpreterdevice>>& list);

  template <typename T>
  class Registration {
   public:
    explicit Registration(const std::string& name) {
      getMap().Add(name, &Registration<T>::construct);
    }
    Registration(const Registration&) {}
    Registration& operator=(const Registration&) { return *this; }

    static interpreterdevice* construct(const XMLNode& node) { return new T(node); }
  };
};

}  // namespace interpreter_X5

#endif
