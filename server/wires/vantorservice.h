#ifndef INTERPRETER_X5_VANTORSERVICE_H
#define INTERPRETER_X5_VANTORSERVICE_H

// The engine of type "vantor": the server on real instruments through the
// device library. It hands the library a copy of the system description
// without the server's own parts ("tempsystem.xml" in the current
// directory, removed once the library and the device wires have read it),
// lets it build its hardware tree, creates one device wire per hardware
// node, so that every instrument's values reach channels, and hands every
// device wire to the device manager.
//
// Device wires plug in by device type, e.g. in the wire's own file:
//   static const vantorservice::devicewireregistration s_q77(
//       KEL_Q77, [](KELHardware* node) { return std::make_shared<q77wire>(node); });
// Only the models that have a device wire may register; every other node
// gets none.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "KELSystem.h"
#include "core/engineX5.h"
#include "wires/keldevicemanager.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {

class vantorservice : public engineX5 {
 public:
  typedef std::function<std::shared_ptr<kelwire>(KELHardware* node)> devicewirefactory;
  struct devicewireregistration {
    devicewireregistration(KELDeviceTypes type, devicewirefactory factory);
  };
  // Installs (or with an empty factory removes) the device wire of one
  // device type; false for a type that has no device wire.
  static bool deviceWireFactory(KELDeviceTypes type, devicewirefactory factory);
  // Whether nodes of the type get a device wire at all.
  static bool hasDeviceWire(KELDeviceTypes type);

  static const char* const kTemporarySystemFile;  // "tempsystem.xml"

  // The description (text, read from path) as the library is given it: the
  // document without any interpreter, channels or channel element, whatever
  // its layout. A text that does not parse is thrown through logException
  // with path, line and column.
  static std::string libraryDescription(const std::string& text, const std::string& path);

  static std::shared_ptr<engineX5> createservice(const std::filesystem::path& path);

  // Writes "tempsystem.xml" from the description at path and loads the
  // library's system from it; failures are thrown through logException,
  // the file removed. initialize() removes it once the wires have read it.
  explicit vantorservice(const std::filesystem::path& path);
  ~vantorservice() override;

  void initialize() override;
  bool start() override;
  bool stop() override;

  KELSystem& system() { return m_system; }
  keldevicemanager& devicemanager() { return m_deviceManager; }

  // Offered to outside modules; nothing inside the server calls them.
  bool devicesInitialized(bool clear) { return m_deviceManager.devicesInitialized(clear); }
  bool checkDeviceConfigurations() { return m_deviceManager.checkDeviceConfigurations(); }
  bool allQ77HvOn() { return m_deviceManager.allQ77HvOn(); }
  bool allQ77HvOff() { return m_deviceManager.allQ77HvOff(); }
  bool enableAllQ77Hv(bool on) { return m_deviceManager.enableAllQ77Hv(on); }

 protected:
  void processTimer() override;
  void addDeviceWire(KELHardware* node);

 private:
  void removeTemporaryFile();
  // The copy written for the library, until it is removed.
  std::filesystem::path m_temporaryFile;
  // The manager goes first: it supervises the system's devices.
  KELSystem m_system;
  keldevicemanager m_deviceManager;
};

}  // namespace interpreter_X5

#endif
