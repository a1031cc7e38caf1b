/*
 * Turns `property` elements into entries of two process-wide maps and answers lookups from them,
 * with one mutex over both. The plural loaders walk an element through forEachProperty and hand
 * each hit to the singular loader, which fills a local object first and locks only to store it.
 * Lookups take the same lock and need only names, not the device object.
 */
#include "core/properties.h"

#include <mutex>

#include "core/interpreterdevice.h"
#include "core/util.h"

namespace interpreter_X5 {
namespace properties {

namespace {

// The tables are filled at start-up and read afterwards; the lock only keeps
// an IDevice built later (an outside module's) from racing the readers.
struct tables {
  std::mutex mutex;
  std::map<std::string, internal::OSTROGlobalProperty> global;
  std::map<std::string, devicePropertyMap> devices;
};

// Built at the first call, so a caller running during static initialisation still finds the maps
// constructed.
tables& theTables() {
  static tables s_tables;
  return s_tables;
}

}  // namespace

namespace internal {

void OSTROGlobalProperty::load(const XMLNode& element) {
  m_name = util::getRequiredAttribute<std::string>(element, "name");
  m_value = util::getRequiredAttribute<std::string>(element, "value");
  m_user = util::getAttribute<bool>(element, "user", false);
}

// Keeps the name rather than a reference, so a stored property does not depend on the device's
// lifetime.
void IDeviceProperty::setDevice(const interpreterdevice& device) { m_device = device.name(); }

}  // namespace internal

void forEachProperty(const XMLNode& element, const std::function<void(const XMLNode&)>& f) {
  for (XMLNode list = element.firstChild("properties"); !list.isEmpty();
       list = list.nextSibling("properties")) {
    for (XMLNode p = list.firstChild("property"); !p.isEmpty(); p = p.nextSibling("property")) f(p);
  }
}

void loadGlobalProperty(const XMLNode& element) {
  internal::OSTROGlobalProperty property;
  property.load(element);
  tables& t = theTables();
  // Locked only after load(), so an exception thrown while parsing leaves the table unchanged.
  std::lock_guard<std::mutex> guard(t.mutex);
  t.global[property.name()] = property;
}

void loadGlobalProperties(const XMLNode& element) {
  forEachProperty(element, [](const XMLNode& property) { loadGlobalProperty(property); });
}

bool isGlobalDefined(const std::string& name) {
  tables& t = theTables();
  std::lock_guard<std::mutex> guard(t.mutex);
  return t.global.count(name) != 0;
}

void loadDeviceProperty(const interpreterdevice& device, const XMLNode& element) {
  internal::IDeviceProperty property;
  // Must come before the store below, which uses device() as the outer key.
  property.setDevice(device);
  property.load(element);
  tables& t = theTables();
  std::lock_guard<std::mutex> guard(t.mutex);
  t.devices[property.device()][property.name()] = property;
}

void loadDeviceProperties(const interpreterdevice& device, const XMLNode& element) {
  forEachProperty(element,
                  [&device](const XMLNode& property) { loadDeviceProperty(device, property); });
}

bool isDefined(const std::string& device, const std::string& name) {
  tables& t = theTables();
  std::lock_guard<std::mutex> guard(t.mutex);
  // find() rather than operator[], so asking about an unknown device adds no empty entry.
  auto found = t.devices.find(device);
  return found != t.devices.end() && found->second.count(name) != 0;
}

devicePropertyMap deviceProperties(const std::string& device) {
  tables& t = theTables();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto found = t.devices.find(device);
  if (found == t.devices.end()) return devicePropertyMap();
  // Copied while the lock is held, so a later load cannot disturb the caller's map.
  return found->second;
}

}  // namespace properties
}  // namespace interpreter_X5
