#ifndef INTERPRETER_X5_INTERPRETERDEVICE_H
#define INTERPRETER_X5_INTERPRETERDEVICE_H

// The base of every IDevice: a mainwire that owns channels through named
// sub-wires and a client handler of the channels it watches. The class also
// keeps the process-wide IDevice registry, the flags the engines set before
// IDevices are built, and the factory that turns one element of
// `interpreter`/`devices` into IDevices.
//
// Kinds are added by their own files: each registers its element name once,
//   static const interpreterdevice::kindregistration s_kind("memblock", &factory);
// The server library is linked whole, so such registrations are never dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "XMLNode.h"
#include "core/channels.h"
#include "core/wire.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class interpreterdevice;

typedef uint32_t idevicetype;
typedef int idevicestate;
typedef std::shared_ptr<interpreterdevice> ideviceptr;
typedef std::vector<ideviceptr> idevicelist;
typedef std::map<std::string, ideviceptr> idevicemap;

// An outside module's factory of IDevice kinds the server does not know.
class customidevicefactory {
 public:
  virtual idevicelist create(channels::channelTable& channels, std::string name, XMLNode node) = 0;
  virtual bool checkAllowedCustomDevice(std::string type) { return false; }

 protected:
  ~customidevicefactory() = default;
};

class interpreterdevice : public mainwire, public KELClientHandler<channels::channel> {
 public:
  // Builds the IDevices of one element of `devices`, given its name attribute.
  typedef std::function<idevicelist(channels::channelTable& channels, const std::string& name,
                                    const XMLNode& node)>
      kindfactory;

  // Registers a built-in kind under its element name (exact, case-sensitive).
  struct kindregistration {
    kindregistration(const std::string& element, kindfactory factory);
  };
  // Registers a kind that is built only while IDevices are active; other
  // times its element is unknown.
  struct activekindregistration {
    activekindregistration(const std::string& element, kindfactory factory);
  };

  interpreterdevice();
  ~interpreterdevice() override;

  // Kind codes of the server's IDevice classes.
  enum : idevicetype {
    XMLAO = 0,
    BPM = 1,
    IONCHAMBER = 2,
    SCRIPT = 3,
    BGURECEIVER = 4,
    MEMBLOCK = 5,
    EPICSCAS = 6,
    ASCIICLIENT = 7,
    KOLLMORGEN = 8,
    ETHERCAT = 9,
    KEITHLEY = 10,
    GENERIC = 11,
    KOLLMORGENTELNET = 20,
    PIDCONTROL = 21,
    GAUSSIANFIT = 29,
    TKW8 = 31,
    ILBETH24 = 32,
    CHAIRSTATE = 33,
  };

  // --- the factory and the registry --------------------------------------

  // The built-in kinds first; then, while IDevices are active, the active-only
  // kinds and those of RuntimeIDeviceFactory; then an outside factory; then,
  // while unsupported devices are ignored, the generic stand-in.
  static idevicelist createidevice(channels::channelTable& channels, const XMLNode& node);
  static ideviceptr createscript(channels::channelTable& channels, const std::string& name);
  static void ideviceMap(idevicemap map);
  static bool initializeall();
  static bool startall();
  static bool stopall();

  static void customfactory(customidevicefactory* const factory);
  static bool checkAllowedCustomDevice(const std::string& type);
  static void ignoreunsupporteddevices(const bool& ignore);
  static bool ignoreunsupporteddevices();
  static void simulationMode(bool on);
  static bool simulationMode();
  static void ideviceActive(bool active);
  static bool ideviceActive();

  // The fallback made for unknown elements while unsupported devices are
  // ignored (the generic IDevice); empty until its kind installs it.
  static void genericfactory(kindfactory factory);
  // What startall and stopall do for the embedded script interpreter and its
  // workers; empty until the script support installs it.
  struct scriptruntime {
    std::function<void()> start;  // start the interpreter, then its workers
    std::function<void()> stop;   // stop the workers, then finish the interpreter
    // Makes the script IDevice of the engine's addScript, which shows no
    // running status.
    std::function<ideviceptr(channels::channelTable&, const std::string&)> create;
  };
  static void scriptsupport(const scriptruntime& runtime);

  // Process-wide state. The map is written once at start-up, before any
  // worker runs, and only read afterwards. It is never destroyed: an
  // engine's destruction reads it whenever that comes (the engine empties
  // it), and static destruction, whose order follows the link, destroys no
  // IDevice of it.
  static idevicemap& _ideviceMap;
  static std::shared_ptr<vantor::active_object> _activeObj;
  static customidevicefactory* _customidevicefactory;
  static std::atomic<bool> _ignoreUnsupportedDevices;
  static std::atomic<bool> _simulationMode;
  static std::atomic<bool> _ideviceActive;

  // --- one IDevice ---------------------------------------------------------

  std::string name() const { return m_name; }
  idevicetype itype() const { return m_itype; }
  idevicestate state() const { return m_state; }
  std::string customType() const { return m_customType; }
  void customType(const std::string& type) { m_customType = type; }
  interpreterdevice* parent() const { return m_parent; }
  void parent(interpreterdevice* const p) { m_parent = p; }

  // The first channel bound to the named sub-wire.
  std::string channelName(const std::string& wireName) const;

  // Every input update arrives here, on the updater's thread.
  virtual void clientUpdateConst(const channels::channel& c);
  virtual bool initialize();
  virtual bool start();
  virtual bool stop();
  // The server's stop has begun (stopall's first step, before the scripts
  // end, which may take seconds): a poll or retry of outside equipment makes
  // no further call, and a pause it takes ends. stop() follows. Waits for
  // nothing.
  virtual void beginStop();

  void clientUpdate(channels::channel& c) override;

 protected:
  interpreterdevice(const std::string& name, idevicetype type);
  interpreterdevice(KELChannelDataType type, KELChannelDataDirection direction, idevicetype itype);

  void state(idevicestate s) { m_state = s; }
  // Position of the first input channel with that name, -1 when none.
  int channelindex(const std::string& channelName) const;

  static bool idevice(const std::string& name, ideviceptr& out);
  static ideviceptr idevice(const std::string& name);

  std::vector<channels::channelPtr> m_inputs;

 private:
  std::string m_name;
  idevicestate m_state = 0;
  idevicetype m_itype = 0;
  std::string m_customType;
  interpreterdevice* m_parent = nullptr;
};

}  // namespace interpreter_X5

#endif
