#ifndef INTERPRETER_X5_K93WIRE_H
#define INTERPRETER_X5_K93WIRE_H

// The device wire of a K93 real-time controller: four digital outputs drive
// its interlock board and its real-time process, an integer input carries
// its interlock state and a 256-element analog input array its time-slice
// database. Device events go to the server log.

#include <vector>

#include "K93.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

class k93wire : public kelwire {
 public:
  explicit k93wire(K93* device);
  // Without sub-wires.
  k93wire(K93* device, KELChannelDataType type, KELChannelDataDirection direction);

  // (126 time-slice database, 1), (121 device event, on change),
  // (114 auxiliary readbacks, on change).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Nothing to configure: 0.
  KEL_Error configure() override;
  // "[K93 <device> event] <text>" to the log; true.
  bool ProcessDeviceEvent(DeviceEvent* event) override;

  // Publishes the interlock state (bits 10 and up of the readbacks word) on
  // "int_in_interlocks".
  void AuxiliaryReadbacks(K93AuxiliaryReadbacks* const readbacks);

  K93* k93() const { return m_k93; }

 private:
  K93* const m_k93;
};

// The four command outputs, told apart by the written channel's wire name.
class k93commandwire : public kelsettablewire<K93, k93wire> {
 public:
  k93commandwire(k93wire* owner, K93* device);
  // Sends the command the channel stands for; nothing is written back.
  void serviceSetConst(const channel& c) override;
};

class k93readbackwire;

class k93readbackhandler : public K93Application {
 public:
  k93readbackhandler(k93wire* owner, k93readbackwire* subwire)
      : m_owner(owner), m_subwire(subwire) {}

 protected:
  bool ProcessAuxiliaryReadbacks(K93AuxiliaryReadbacks* readbacks) override;

 private:
  k93wire* const m_owner;
  k93readbackwire* const m_subwire;
};

class k93readbackwire : public kelreaderwire<k93readbackhandler> {
 public:
  explicit k93readbackwire(k93wire* owner);
};

class k93rtwire;

class k93rthandler : public K93Application {
 public:
  k93rthandler(k93wire* owner, k93rtwire* subwire) : m_owner(owner), m_subwire(subwire) {}

 protected:
  // Publishes the database's values, padded with zeros to 256, with its
  // time; a database of more than 1027 bytes is refused, and one older
  // than the one shown (samplegate.h) dropped.
  bool ProcessTimesliceDatabase(RTDatabase* database) override;

 private:
  k93wire* const m_owner;
  k93rtwire* const m_subwire;
  samplegate m_order{m_owner};
};

class k93rtwire : public kelreaderwire<k93rthandler> {
 public:
  static constexpr unsigned kValues = 256;

  explicit k93rtwire(k93wire* owner);
};

}  // namespace interpreter_X5

#endif
