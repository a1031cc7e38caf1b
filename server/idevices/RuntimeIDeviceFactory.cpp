/*
 * Finds the maker registered under an XML node's tag name and appends the device it makes to the
 * caller's list.
 */
#include "idevices/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

RuntimeIDeviceFactory::registry_t& RuntimeIDeviceFactory::getMap() {
  // Built on the first call, so code that runs during static initialization already finds a live
  // map.
  static std::shared_ptr<registry_t> s_registry = std::make_shared<registry_t>();
  return *s_registry;
}

bool RuntimeIDeviceFactory::isIDeviceRegistered(const std::string& name) {
  return getMap().count(name) != 0;
}

bool RuntimeIDeviceFactory::populateIDeviceList(
    const XMLNode& node, std::vector<std::shared_ptr<interpreterdevice>>& list) {
  const char* tag = node.getName();
  if (tag == nullptr) return false;
  auto found = getMap().find(tag);
  // An unknown tag returns false and leaves the list untouched.
  if (found == getMap().end()) return false;
  std::shared_ptr<interpreterdevice> made(found->second(node));
  list.push_back(made);
  return true;
}

}  // namespace interpreter_X5
