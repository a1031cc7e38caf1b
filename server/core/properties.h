#ifndef INTERPRETER_X5_PROPERTIES_H
#define INTERPRETER_X5_PROPERTIES_H

// Named text values that the system description attaches to IDevices
// (tuning constants, modes, names of other channels), declared as
//   <properties><property name="..." value="..." user="false"/></properties>
// directly below the owner's element. One process-wide table holds global
// properties, another the properties of each IDevice by IDevice name.

#include <functional>
#include <map>
#include <string>

#include "XMLNode.h"

namespace interpreter_X5 {

class interpreterdevice;

namespace properties {
namespace internal {

class OSTROGlobalProperty {
 public:
  virtual ~OSTROGlobalProperty() = default;

  // name and value are required, user is true or false (false when absent).
  virtual void load(const XMLNode& element);

  std::string name() const { return m_name; }
  std::string value() const { return m_value; }
  bool user() const { return m_user; }

 private:
  std::string m_name;
  std::string m_value;
  bool m_user = false;
};

class IDeviceProperty : public OSTROGlobalProperty {
 public:
  void setDevice(const interpreterdevice& device);
  std::string device() const { return m_device; }

 private:
  std::string m_device;
};

}  // namespace internal

typedef std::map<std::string, internal::IDeviceProperty> devicePropertyMap;

// Every `property` child of every `properties` child of element, in document
// order; `property` elements anywhere else are not properties.
void forEachProperty(const XMLNode& element, const std::function<void(const XMLNode&)>& f);

// A later property of the same name replaces the earlier one.
void loadGlobalProperty(const XMLNode& property);
void loadGlobalProperties(const XMLNode& element);
bool isGlobalDefined(const std::string& name);

void loadDeviceProperty(const interpreterdevice& device, const XMLNode& property);
void loadDeviceProperties(const interpreterdevice& device, const XMLNode& element);
bool isDefined(const std::string& device, const std::string& name);
// A copy; empty for an IDevice without properties.
devicePropertyMap deviceProperties(const std::string& device);

}  // namespace properties
}  // namespace interpreter_X5

#endif
