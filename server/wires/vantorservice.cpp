#include "wires/vantorservice.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "core/active_object.h"
#include "core/channelbinding.h"
#include "core/interpreterlog.h"
#include "KELDeviceX5.h"
#include "KELRegistry.h"
#include "XMLNode.h"
#include "osi/osiError.h"

namespace interpreter_X5 {

namespace {

const engineX5::engineregistration s_vantorEngine(engineX5::ENGINE_VANTOR,
                                                  [](const std::filesystem::path& path, void*) {
                                                    return vantorservice::createservice(path);
                                                  });

// The models that have a device wire.
const KELDeviceTypes kWiredTypes[] = {
    KEL_Q13, KEL_Y8, KEL_Q77, KEL_R14,  KEL_Y2,  KEL_Q24, KEL_W5,  KEL_P66, KEL_L3,  KEL_Q19,
    KEL_QD9, KEL_L6, KEL_K22, KEL_R88X, KEL_Q51, KEL_K93, KEL_J84, KEL_K71, KEL_R36,
};

// Filled during static initialisation by the device wires; a test may swap
// entries while no engine is being built, so a later registration wins.
typedef KELRegistry<KELDeviceTypes, vantorservice::devicewirefactory, KELReplaceDuplicates>
    devicewirefactories;

devicewirefactories& factories() {
  static devicewirefactories* s_factories = new devicewirefactories;
  return *s_factories;
}

vantorservice::devicewirefactory factoryOf(KELDeviceTypes type) {
  return factories().Get(type).value_or(vantorservice::devicewirefactory());
}

const char* iostateName(std::ios_base::iostate state) {
  if (state == std::ios_base::goodbit) return "goodbit";
  if (state == std::ios_base::eofbit) return "eofbit";
  if (state == std::ios_base::failbit) return "failbit";
  if (state == std::ios_base::badbit) return "badbit";
  return "";
}

// The server's own parts of a description, which the library is not given.
bool serverOnly(const char* name) {
  for (const char* own : {"interpreter", "channel", "channels"})
    if (strcasecmp(name, own) == 0) return true;
  return false;
}

void dropServerParts(const XMLNode& node) {
  for (XMLNode child = node.firstChild(), next; !child.isEmpty(); child = next) {
    next = child.nextSibling();
    if (serverOnly(child.getName())) {
      child.deleteNodeContent();
    } else {
      dropServerParts(child);
    }
  }
}

// Whether node or any node under it has a wire.
bool wired(KELHardware* node, const engineX5::wireMap_t& wires) {
  if (wires.count(node->deviceName()) != 0) return true;
  for (KELHardware* below : node->GetPresentSubDevices())
    if (wired(below, wires)) return true;
  return false;
}

}  // namespace

const char* const vantorservice::kTemporarySystemFile = "tempsystem.xml";

std::string vantorservice::libraryDescription(const std::string& text, const std::string& path) {
  XMLResults results;
  const XMLNode root = XMLNode::parseString(text.c_str(), nullptr, &results);
  if (results.error != eXMLErrorNone)
    logException("error processing xml file: " + path + ": " + XMLNode::getError(results.error) +
                 " at line " + std::to_string(results.nLine) + ", column " +
                 std::to_string(results.nColumn));
  if (serverOnly(root.getName()))
    logException("error processing xml file: " + path + ": the root element is <" + root.getName() +
                 ">");
  dropServerParts(root);
  return root.createDocumentString(XMLNode::declarationOf(text));
}

vantorservice::devicewireregistration::devicewireregistration(KELDeviceTypes type,
                                                              devicewirefactory factory) {
  deviceWireFactory(type, std::move(factory));
}

bool vantorservice::hasDeviceWire(KELDeviceTypes type) {
  for (KELDeviceTypes wired : kWiredTypes)
    if (wired == type) return true;
  return false;
}

bool vantorservice::deviceWireFactory(KELDeviceTypes type, devicewirefactory factory) {
  if (!hasDeviceWire(type)) return false;
  if (factory) {
    factories().Add(type, std::move(factory));
  } else {
    factories().Remove(type);
  }
  return true;
}

std::shared_ptr<engineX5> vantorservice::createservice(const std::filesystem::path& path) {
  return std::make_shared<vantorservice>(path);
}

vantorservice::vantorservice(const std::filesystem::path& path)
    : engineX5(ENGINE_VANTOR), m_deviceManager(m_system, engineX5::xmlFilePath()) {
  std::ifstream in(path);
  logMessage("try to open " + path.string() + " and " + kTemporarySystemFile);
  std::ofstream out(kTemporarySystemFile, std::ios::out | std::ios::trunc);
  const int openError = errno;

  if (!in.is_open())
    logMessage("vantorservice::vantorservice: ERROR: " + path.string() + " NOT opened");
  if (!out.is_open()) {
    logMessage(std::string("vantorservice::vantorservice: ERROR: ") + kTemporarySystemFile +
               " NOT opened");
    if (out.fail()) {
      logMessage(std::string("vantorservice::vantorservice: fail on open of ") +
                 kTemporarySystemFile + ", iostate == " + iostateName(out.rdstate()) +
                 ". errno reason = " + devctl::osi::errorText(openError));
    }
  }
  if (out.is_open()) {
    std::error_code error;
    m_temporaryFile = std::filesystem::absolute(kTemporarySystemFile, error);
  }
  if (!in.is_open() || !out.is_open()) {
    removeTemporaryFile();
    logException("error processing xml file: Could not open");
  }

  try {
    std::ostringstream text;
    text << in.rdbuf();
    out << libraryDescription(text.str(), path.string());
    in.close();
    out.close();

    const bool loaded = m_system.LoadSystem(kTemporarySystemFile);
    // What could not be created, and why, before the verdict.
    for (const std::string& line : m_system.LoadMessages()) logMessage(line);
    if (!loaded)
      logException("error processing xml file: KELSystem did not load file successfully");
  } catch (...) {
    // No destructor runs for a constructor that throws.
    removeTemporaryFile();
    throw;
  }
}

void vantorservice::removeTemporaryFile() {
  if (m_temporaryFile.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(m_temporaryFile, ignored);
  m_temporaryFile.clear();
}

vantorservice::~vantorservice() {
  removeTemporaryFile();
  // processTimer is ours: no run of it may outlive this object.
  worker().stop();
  worker().join();
  // The library's nodes go before the wire table: no worker may still
  // command them.
  for (kelwire* w : m_deviceManager.kelwires()) w->stopWorker();
}

void vantorservice::initialize() {
  m_deviceManager.intialize();
  try {
    for (KELHardware* node : m_system.GetAllHardware()) addDeviceWire(node);
  } catch (...) {
    removeTemporaryFile();
    throw;
  }
  // Read by the library and the wires' configurations: nothing reads it
  // again, and nothing of it is left beside the program.
  removeTemporaryFile();
  // A networked device no channel reaches (the installation's Q85) is left
  // alone: never connected, so never told at the stop, and nothing to
  // connect again when its program restarts.
  for (KELHardware* node : m_system.GetAllHardware())
    if (!node->parent() && !node->isThisDevice() && dynamic_cast<KELDeviceX5*>(node) &&
        !wired(node, wireMap()))
      node->setEnabled(false);
  bindModelChannels([this](const std::string& name) { return wire(name).get(); }, channelMap());
  logMessage("Vantor system successfully initialized");
  worker().schedule([this] { processTimer(); }, std::chrono::milliseconds(100));
}

void vantorservice::addDeviceWire(KELHardware* node) {
  devicewirefactory factory = factoryOf(node->deviceType());
  if (!factory) return;
  std::shared_ptr<kelwire> deviceWire = factory(node);
  if (!deviceWire) return;

  KELApplication* application = deviceWire->kelapplication();
  if (application) node->setApplicationSubscriber(application);
  // A wire that is not kept goes: the node must not keep calling into it.
  const auto unsubscribe = [&] {
    if (application) node->setApplicationSubscriber(nullptr);
  };
  try {
    deviceWire->loadConfigurations(m_system.GetXMLConfigurationPath());
  } catch (...) {
    unsubscribe();
    throw;
  }
  const std::string name = node->deviceName();
  if (!wireMap().emplace(name, deviceWire).second) {
    unsubscribe();
    logException("error - could not add wire for device: " + name);
  }
  m_deviceManager.addkelwire(deviceWire.get());
}

bool vantorservice::start() {
  // Before anything serves the channels (the Channel Access server starts
  // with the IDevices): no device's channel shows a value it never gave.
  m_deviceManager.holdUntilKnown();
  startidevices();
  if (!m_system.StartSystem()) logException("error starting KELSystem");
  m_deviceManager.start();
  worker().start();
  for (auto& entry : channelMap()) entry.second->resetUpdateTimer();
  logMessage("Vantor system successfully started");
  return true;
}

bool vantorservice::stop() {
  logMessage("[vantorservice] STOPPING idevices");
  stopidevices();
  logMessage("[vantorservice] STOPPING device manager");
  m_deviceManager.stop();
  // Wires with workers of their own command their boards until told.
  for (kelwire* w : m_deviceManager.kelwires()) w->stopWorker();
  logMessage("[vantorservice] STOPPING system");
  m_system.StopSystem();
  logMessage("[vantorservice] CLEANING UP ao");
  worker().stop();
  worker().join();
  return true;
}

void vantorservice::processTimer() {}

}  // namespace interpreter_X5
