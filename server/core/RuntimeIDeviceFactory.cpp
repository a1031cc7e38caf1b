/*
 * Looks an XML element's name up in one process-wide map and calls the constructor function found
 * there.
 */
#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

RuntimeIDeviceFactory::registry_t& RuntimeIDeviceFactory::getMap() {
  // Never deleted, so the map stays usable while other statics are destroyed at exit.
  static registry_t* s_registry = new registry_t;
  return *s_registry;
}

bool RuntimeIDeviceFactory::isIDeviceRegistered(const std::string& name) {
  return getMap().Contains(name);
}

bool RuntimeIDeviceFactory::populateIDeviceList(
    const XMLNode& node, std::vector<std::shared_ptr<interpreterdevice>>& list) {
  const char* tag = node.getName();
  if (tag == nullptr) return false;
  std::optional<createFunction> create = getMap().Get(tag);
  if (!create) return false;
  std::shared_ptr<interpreterdevice> made((*create)(node));
  list.push_back(made);
  return true;
}

}  // namespace interpreter_X5
