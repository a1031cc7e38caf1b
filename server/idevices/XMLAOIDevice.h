#ifndef INTERPRETER_X5_XMLAOIDEVICE_H
#define INTERPRETER_X5_XMLAOIDEVICE_H

// The base of the IDevices described entirely by one XML element (control,
// gauge, interlock, maths, permit, pump, sequence and valve kinds). The
// element gives the name and the properties; the kind's constructor declares
// its sub-wires by name together with what a client write on each does; the
// written values are read back through typed getters that fall back on
// properties and defaults; `initialize` connects the pipes of the element.
//
// A kind registers itself by element name in its own .cpp:
//   static RuntimeIDeviceFactory::Registration<Valve2RIDevice> s_reg("valve_2r");
//
// Client writes run on the writer's thread: the sub-wire's handler records its
// name as the current wire, accepts the channel, runs the kind's handler,
// echoes the written value unless the handler published one, then onWireSet.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "XMLNode.h"
#include "core/interpreterdevice.h"
#include "core/properties.h"
#include "core/util.h"
#include "core/wire.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

// A sub-wire that hands every client write to a stored function.
class LambdaSubwire : public wire {
 public:
  typedef std::function<void(const channel&, wire&)> handler_t;

  LambdaSubwire(const std::string& name, KELChannelDataType type, KELChannelDataDirection direction,
                handler_t handler);
  LambdaSubwire(const LambdaSubwire& other);
  LambdaSubwire& operator=(const LambdaSubwire& other);

  // An empty function called anywhere in the handler is logged here and the
  // write goes no further; other exceptions reach the writer.
  void serviceSetConst(const channel& c) override;

  // Also keeps the set point as it was accepted: the channel's own set point
  // moves on with later writes, refused ones included.
  void acceptChannelSetPoint(const channel& c) override;
  // False while nothing was accepted.
  bool acceptedValue(VantorDDS::PropertyValue& out) const;

 private:
  handler_t m_handler;
  mutable std::mutex m_acceptedMutex;
  bool m_hasAccepted = false;
  VantorDDS::PropertyValue m_accepted;
};

class XMLAOIDevice : public interpreterdevice {
 public:
  typedef channels::channel channel;
  typedef LambdaSubwire::handler_t wireHandler;
  typedef std::function<void()> wireCallback;

  // Accepts the written channel and publishes its set point unless the
  // channel carries its error flag.
  static const wireHandler AcceptIfNoError;

  XMLAOIDevice();
  // The element's `name` is required; its properties are loaded at once.
  explicit XMLAOIDevice(const XMLNode& node);
  ~XMLAOIDevice() override;

  // A write on a channel bound to the main wire itself is echoed to all of
  // the main wire's channels.
  void serviceSetConst(const channel& c) override;
  void clientUpdateConst(const channel& c) override;
  // Connects the pipes of the element (once).
  bool initialize() override;
  // Starts the worker.
  bool start() override;
  // Lets the worker end without waiting for it.
  bool stop() override;

  virtual wireHandler getDefaultWireHandler() const;
  // Called after every handled write.
  virtual void onWireSet();
  virtual void onWireError();

  XMLNode getXML() const { return m_xml; }
  std::string getName() const { return name(); }
  std::string getTypeName() const;
  vantor::active_object& getActiveObject() { return *m_activeObject; }

  // --- declaring sub-wires (in the kind's constructor) ----------------------

  // A sub-wire of that name already there wins; w is dropped.
  void addWire(const std::string& name, std::shared_ptr<wire> w);
  bool isWireAdded(const std::string& name) const;

  // Without type and direction they come from the wire name; without a
  // handler the default one applies.
  void addNewCustomWire(const std::string& name, KELChannelDataType type,
                        KELChannelDataDirection direction, const wireHandler& handler);
  void addNewCustomWire(const std::string& name, const wireHandler& handler);
  void addNewCustomWire(const std::string& name, KELChannelDataType type,
                        KELChannelDataDirection direction);
  void addNewCustomWire(const std::string& name);

  // Accept-and-echo sub-wires: onError runs for a write carrying the error
  // flag, onSet for every other write.
  void addNewWire(const std::string& name, const wireCallback& onSet, const wireCallback& onError);
  void addNewWire(const std::string& name, const wireCallback& onSet);
  void addNewWire(const std::string& name);
  // The member follows every accepted write; atomic, since writes arrive on
  // the writers' threads while the kind's own thread reads it.
  template <typename T,
            typename = std::enable_if_t<std::is_same_v<T, bool> || std::is_same_v<T, float> ||
                                        std::is_same_v<T, int>>>
  void addMemberWire(const std::string& name, std::atomic<T>& member) {
    addNewWire(name, [this, name, &member] { member.store(getWire<T>(name, member.load())); });
  }

  // Sub-wire names in ascending order.
  void forEachWire(const std::function<void(std::string)>& f) const;
  std::vector<std::string> getWires() const;

  // --- reading what was written ---------------------------------------------

  wire& getWire(const std::string& name) const;
  wire& getWire() const;
  bool isWireValueSet(const std::string& name) const;
  // Callers check isWireValueSet first.
  VantorDDS::PropertyValue getWireVarient(const std::string& name) const;
  VantorDDS::PropertyValue getWireVarient() const;

  template <typename T>
  T getWire(const std::string& name, const T& defaultValue) const {
    if (!isWireValueSet(name)) return defaultValue;
    return variantAs<T>(getWireVarient(name));
  }

  std::string getWireString(const std::string& name, const std::string& defaultValue) const;
  int getWireInt(const std::string& name, int defaultValue) const;
  unsigned int getWireUInt(const std::string& name, unsigned int defaultValue) const;
  float getWireFloat(const std::string& name, float defaultValue) const;
  bool getWireBoolean(const std::string& name, bool defaultValue) const;
  VantorDDS::FloatSeq getWireFloatSeq(const std::string& name) const;
  std::string getWireString() const;
  int getWireInt() const;
  unsigned int getWireUInt() const;
  float getWireFloat() const;
  bool getWireBoolean() const;
  VantorDDS::FloatSeq getWireFloatSeq() const;

  // The name of the sub-wire whose write is (or was last) handled.
  std::string currentWireName() const;

  // --- properties -----------------------------------------------------------

  bool isPropertyDefined(const std::string& property) const;
  std::map<std::string, std::string> getAllProperties() const;

  template <typename T>
  T getProperty(const std::string& property, const T& defaultValue) const {
    if (!isPropertyDefined(property)) return defaultValue;
    return util::stringToValue<T>(propertyText(property));
  }

  bool isWireOrPropertyGood(const std::string& wireName, const std::string& propertyName) const;
  std::string getWireOrPropertyString(const std::string& wireName, const std::string& propertyName,
                                      const std::string& defaultValue) const;
  int getWireOrPropertyInt(const std::string& wireName, const std::string& propertyName,
                           int defaultValue) const;
  unsigned int getWireOrPropertyUInt(const std::string& wireName, const std::string& propertyName,
                                     unsigned int defaultValue) const;
  float getWireOrPropertyFloat(const std::string& wireName, const std::string& propertyName,
                               float defaultValue) const;
  bool getWireOrPropertyBoolean(const std::string& wireName, const std::string& propertyName,
                                bool defaultValue) const;

  // --- publishing and helpers -------------------------------------------------

  void setWire(const std::string& name, float value);
  void setWire(const std::string& name, bool value);
  void setWire(const std::string& name, int value);

  channels::channelPtr getChannelByName(const std::string& channelName) const;
  static float clamp(float value, float low, float high);

 private:
  template <typename T>
  T getWireOrProperty(const std::string& wireName, const std::string& propertyName,
                      const T& defaultValue) const {
    if (isWireValueSet(wireName)) return getWire<T>(wireName, defaultValue);
    return getProperty<T>(propertyName, defaultValue);
  }

  std::string propertyText(const std::string& property) const;
  void currentWireName(const std::string& name);
  // The accept-and-echo steps of addNewWire.
  void handleWrite(const channel& c, wire& w, const wireCallback& onSet,
                   const wireCallback& onError);

  XMLNode m_xml;
  std::unique_ptr<vantor::active_object> m_activeObject;
  bool m_started = false;
  bool m_pipesConnected = false;
  // Writes on two sub-wires may arrive on two threads at once.
  mutable std::mutex m_currentWireMutex;
  std::string m_currentWire;
};

}  // namespace interpreter_X5

#endif
