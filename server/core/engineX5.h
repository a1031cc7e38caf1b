#ifndef INTERPRETER_X5_ENGINEX5_H
#define INTERPRETER_X5_ENGINEX5_H

// The engine. Its static side starts the interpreter: `initialize` loads the
// system description, expands its templates, creates the engine its `type`
// names, builds the channels, the IDevices and their wires, binds channels to
// wires and initialises everything. Its instance side is the registry that
// the whole server uses to find a channel, a wire or an IDevice by name, and
// the base of the concrete engines.
//
// Concrete engines register their creation by engine type:
//   static const engineX5::engineregistration s_engine(engineX5::ENGINE_VANTOR, &factory);
// The tables are filled on the main thread during start-up and only read
// afterwards, so they hold no lock.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "XMLNode.h"
#include "core/channels.h"
#include "core/interpreterdevice.h"
#include "core/wire.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class operatorrecord;

class engineX5 {
 public:
  enum enginetype {
    ENGINE_FROM_FILE = 0,  // take the type from the `type` attribute of `system`
    ENGINE_SIMULATION = 1,
    ENGINE_VANTOR = 2,
    ENGINE_DDS = 3,
  };

  typedef channels::channel channel_t;
  typedef channels::channelPtr channelPtr;
  typedef channels::channelTable channelMap_t;
  typedef std::shared_ptr<interpreter_X5::wire> wirePtr;
  typedef std::map<std::string, wirePtr> wireMap_t;
  typedef idevicemap ideviceMap_t;
  typedef KELChannelX5Handler<VantorDDS::PropertyValue> clientHandler_t;
  typedef KELServiceHandler<channel_t> serviceHandler_t;

  // Makes the engine of one type; framework is what initialize was given
  // (the DDS engine keeps it).
  typedef std::function<std::shared_ptr<engineX5>(const std::filesystem::path& path,
                                                  void* framework)>
      enginefactory;
  struct engineregistration {
    engineregistration(enginetype type, enginefactory factory);
  };
  // Installs (or with an empty factory removes) the creation of one type.
  static void engineFactory(enginetype type, enginefactory factory);

  static const std::string logChannelName;  // "enginelog"

  static std::shared_ptr<engineX5> initialize(const std::filesystem::path& path, enginetype type,
                                              void* framework);
  static std::shared_ptr<engineX5> initialize(const std::filesystem::path& path, void* framework);
  static std::shared_ptr<engineX5> activeEngine();
  // Forgets the active engine; whoever else holds it keeps it.
  static void release();
  // Sets the period given to every channel's update timer by later
  // initialize calls, in place of the engine's own default; an
  // "updateTimeout" attribute of the description's root still wins.
  static void channelTimeout(unsigned long ms);
  // The period set by channelTimeout (ms; 0 until set).
  static unsigned long channelTimeout();
  static bool channelTimeoutSet();
  // The path of the system description given to the last initialize.
  static std::string xmlFilePath();
  // Rewrites one attribute of one IDevice element in that file. The file is
  // replaced whole (a new file renamed over it), so it is never left broken.
  static bool replaceXMLAttribute(const std::string& deviceName, const std::string& attribute,
                                  const std::string& value);

  virtual ~engineX5();

  virtual void initialize();
  // The description's root, before the channels get their update timers.
  virtual void configure(const XMLNode& system);
  // The period of every channel's update timer (ms; 0: the engine watches
  // no channel for silence).
  unsigned long updateTimeout() const { return m_updateTimeout; }
  virtual bool start();
  virtual bool stop();
  virtual void addClientHandlers(std::vector<clientHandler_t*> handlers);
  virtual void removeClientHandlers(std::vector<clientHandler_t*> handlers);

  bool channel(const std::string& name, channelPtr& out) const;
  channelPtr channel(const std::string& name) const;
  bool wire(const std::string& name, wirePtr& out) const;
  wirePtr wire(const std::string& name) const;
  bool idevice(const std::string& name, ideviceptr& out) const;
  ideviceptr idevice(const std::string& name) const;

  channelMap_t& channelMap() { return m_channels; }
  wireMap_t& wireMap() { return m_wires; }
  ideviceMap_t& ideviceMap() { return m_idevices; }

  enginetype type() const { return m_type; }
  // The log channel's new value; called with every log line under engine
  // "vantor".
  void log(const std::string& text);

  bool addScript(const std::string& name);

  // The operator's record of the description (null under engine "dds",
  // whose channels are kept by the nodes they mirror, and for an engine
  // made without the static initialize).
  operatorrecord* record() const { return m_record.get(); }
  unsigned customTypeCount(const std::string& type) const;

 protected:
  explicit engineX5(enginetype type);

  virtual void addServiceHandlers(std::vector<serviceHandler_t*> handlers);
  virtual void processTimer();

  void startidevices();
  void stopidevices();
  vantor::active_object& worker() { return *m_worker; }

  static void getInterpreterDevices(const XMLNode& interpreter, ideviceMap_t& idevices,
                                    wireMap_t& wires, channelMap_t& channels);
  static bool findInterpreterDevice(const std::string& name, const XMLNode& start, XMLNode& out);

  // The update timers' period when neither channelTimeout nor the
  // description names one.
  virtual unsigned long defaultUpdateTimeout() const { return 0; }

  // Engine state; only the DDS engine writes it (1 started, 2 stopped).
  std::atomic<int> _state{0};

 private:
  // Opens the description's record (before any device is contacted); and,
  // once the IDevices are initialised, before anything is served, sets each
  // channel whose client writes are kept (memory channels, IDevice values)
  // as the record says clients left it, with one line; a value a client's
  // write of it would be refused now is not given back, the line says why
  // and the channel is in alarm until written (holdUntilWritten).
  void openRecord(const std::filesystem::path& description);
  void restoreClientWrites();

  static enginetype extractEngineFromConfigurationFile(const std::filesystem::path& path,
                                                       const XMLNode& system,
                                                       std::shared_ptr<engineX5>& out,
                                                       void* framework);

  // Destroyed in reverse: the worker first, then the IDevices, wires and
  // channels, the record last (a channel's write may still reach it).
  std::unique_ptr<operatorrecord> m_record;
  channelMap_t m_channels;
  wireMap_t m_wires;
  ideviceMap_t m_idevices;
  std::unique_ptr<vantor::active_object> m_worker;
  enginetype m_type;
  unsigned long m_updateTimeout;  // set again by the static initialize
};

}  // namespace interpreter_X5

#endif
