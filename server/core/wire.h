#ifndef INTERPRETER_X5_WIRE_H
#define INTERPRETER_X5_WIRE_H

// A wire connects a set of channels to one source of values: the source pushes
// values into all of its channels at once (updateChannels), and a wire that is
// a channel's service handler receives the client writes on that channel.
// A mainwire also owns named sub-wires, one per signal of its source, and hands
// each channel to the sub-wire named by the channel's wire name.
//
// Wires are filled on the main thread during start-up and only read later, so
// they hold no lock.

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/PropertyChannel.h"

namespace interpreter_X5 {

// The data type and direction carried by a wire name: a type prefix
// (analog_, digital_, int_, string_, variant_ or analog[N]), then "_in_" or
// "_out_". context is appended to the message of a name that fails.
KELChannelDataType wireTypeFromName(const std::string& name, const std::string& context);
KELChannelDataDirection wireDirectionFromName(const std::string& name, const std::string& context);

// For a service handler that could not apply a client write: the writer hears
// that the write was refused, and the write's one log line (logRefusedWrite)
// says why: the device's answer or the check that failed.
void refuseWrite();
void refuseWrite(const std::string& why);

class wire : public KELServiceHandler<KELChannelX5<VantorDDS::PropertyValue> > {
 public:
  typedef KELChannelX5<VantorDDS::PropertyValue> channel;
  typedef std::vector<channel*> channelList_t;

  wire();
  explicit wire(const std::string& name);
  wire(const std::string& name, KELChannelDataType type, KELChannelDataDirection direction);
  wire(KELChannelDataType type, KELChannelDataDirection direction);
  wire(const wire& other);
  wire& operator=(const wire& other);
  virtual ~wire();

  // A client wrote the channel; the base applies nothing.
  virtual void serviceSet(channel& c) override;
  virtual void serviceSetConst(const channel& c);
  // The device the writes of its channels may wait on (none unless set): a
  // device wire names its device; the sub-wires of a mainwire take its lane
  // when they get a channel.
  const void* writeLane(const channel& c) const override;
  void setWriteLane(const void* lane) { m_lane = lane; }
  const void* lane() const { return m_lane; }
  virtual void addChannel(channel* c);
  virtual void removeChannel(channel* c);

  const std::string& name() const { return m_name; }
  KELChannelDataType type() const { return m_type; }
  KELChannelDataDirection direction() const { return m_direction; }
  int arraySize() const { return m_arraySize; }
  void setArraySize(int size) { m_arraySize = size; }

  bool empty() const { return m_channels.empty(); }
  channelList_t channelList() const { return m_channels; }

  // Remembers the channel whose set point the source took over; the updated
  // flag then tells whether the channels were updated since. Virtual so that a
  // sub-wire can keep the accepted value itself.
  virtual void acceptChannelSetPoint(const channel& c);
  void acceptChannelSetPointUpdate(const channel& c);
  bool isLastAcceptedChannelValid() const { return m_lastAccepted.load() != nullptr; }
  bool isLastAcceptedChannelUpdated() const { return m_updated.load(); }
  const channel* getLastAcceptedChannel() const { return m_lastAccepted.load(); }

  // Client writes to every channel of the wire.
  void setChannels(float value);
  void setChannels(bool value);
  void setChannels(const VantorDDS::PropertyValue& value);

  // Source updates of every channel of the wire.
  void updateChannels(float value);
  void updateChannels(bool value);
  void updateChannels(int value);
  void updateChannels(const std::string& value);
  void updateChannels(const char* value) { updateChannels(std::string(value)); }
  void updateChannels(const VantorDDS::PropertyValue& value);
  void updateChannels(const VantorDDS::FloatSeq& values);
  // Raw value x and its unit: each channel gets the unit and scaleB * x + scaleC.
  void updateChannels(float value, const std::string& units);
  // Copies value (by the source's data type) and error state of source, in
  // one event.
  void updateChannels(const channel& source);
  // Copies the value of source with the error state given, in one event.
  void updateChannels(const channel& source, bool error, const std::string& description);
  // A value and the error state it comes with, told to each channel's
  // clients as one event (description: the error's, when in error).
  void updateChannels(const VantorDDS::PropertyValue& value, bool error,
                      const std::string& description);
  void updateTimestamp(const timespec& stamp);
  void updateChannelErrors(bool error, const std::string& description);
  // The channels' values come from an outside source only: until it gives
  // one, each reads as undefined.
  void awaitSource();
  void updateLowLimit(float limit);
  void updateHighLimit(float limit);

 protected:
  std::string m_name;
  int m_arraySize = 1;
  KELChannelDataType m_type;
  KELChannelDataDirection m_direction;
  channelList_t m_channels;
  // Written by the source's thread (updates) and by writers' threads (set
  // points accepted in serviceSet), hence atomic.
  std::atomic<const channel*> m_lastAccepted{nullptr};
  std::atomic<bool> m_updated{false};
  const void* m_lane = nullptr;
};

// A wire's sub-wires by position, for a source that publishes a record field
// by field: an index beyond them updates nothing.
class subwirelist {
 public:
  void push_back(wire* w) { m_wires.push_back(w); }
  bool empty() const { return m_wires.empty(); }
  template <class V>
  void update(unsigned index, const V& value) const {
    if (index < m_wires.size()) m_wires[index]->updateChannels(value);
  }
  // The sub-wire at index; null beyond them.
  wire* at(unsigned index) const { return index < m_wires.size() ? m_wires[index] : nullptr; }

 private:
  std::vector<wire*> m_wires;
};

class mainwire : public wire {
 public:
  typedef std::map<std::string, std::shared_ptr<wire> > wireMap_t;

  mainwire();
  explicit mainwire(const std::string& name);
  mainwire(const std::string& name, KELChannelDataType type, KELChannelDataDirection direction);
  mainwire(KELChannelDataType type, KELChannelDataDirection direction);

  wireMap_t getWireMap() const { return m_wireMap; }
  bool subwire(const std::string& name, std::shared_ptr<wire>& out) const;
  std::shared_ptr<wire> subwire(const std::string& name) const;
  // Source updates of the named sub-wire's channels; a name with no sub-wire
  // updates nothing.
  template <class V>
  void updateSubwire(const std::string& name, const V& value) const {
    std::shared_ptr<wire> w;
    if (subwire(name, w)) w->updateChannels(value);
  }

  // With sub-wires: the sub-wire named by the channel's wire name takes the
  // channel, serves its writes and gives it its array size. In every case the
  // channel is also listed on the mainwire itself.
  void addChannel(channel* c) override;
  // Channels stay listed where they were bound.
  void removeChannel(channel* c) override;

 protected:
  wireMap_t m_wireMap;
};

// The state of one source of channels as its own link sees it (a poll that
// failed or timed out, a closed connection, a peer that no longer answers).
// A lost source puts every channel of its wire in error with the reason; the
// first answer after it clears them. A loss is one log line carrying the
// number of losses so far, and its return one more: whatever happens while
// it is lost (refused connections, further time-outs) tells nothing, so a
// link that fails at every retry costs one line, not one per retry.
// Safe from any thread: the poll and the writers may both report.
class sourcestate {
 public:
  // name begins each line; channels is the wire whose channels follow the
  // source (a mainwire lists all of its sub-wires' channels).
  sourcestate(std::string name, wire& channels);
  // Both before the source runs. name: what its lines begin with from now.
  // silence: its losses and returns are told by the link it runs on, whose
  // lines name it; it logs none of its own (its faults still).
  void rename(std::string name) { m_name = std::move(name); }
  void silence() { m_silent = true; }

  // True when this call lost the source (it was not lost already); a source
  // lost already keeps the reason its loss began with.
  bool lost(const std::string& why);
  // True when this call brought the source back.
  bool answered();
  // The channels of w leave their error only with a fresh value of their
  // own (fresh), not when the source answers again: until then they hold a
  // value from before the loss.
  void keepUntilFresh(wire& w);
  // w's channels mirror source, a channel of the link this source runs on (a
  // drive's copy of its transport's status): its value with its alarm, in one
  // event (mirror). Unless silenced, this source's loss puts them in error
  // too while their source is out of it; silenced, the loss is the link's,
  // whose own channels carry it, and they follow source alone. Before the
  // source runs.
  void addMirror(wire& w, const wire::channel& source);
  // source changed: the channels that mirror it show it.
  void mirror(const wire::channel& source);
  // w's channels show value and, in the same event, the state they are in:
  // in error while the source is lost or w is in fault, else out of it.
  void publish(wire& w, const VantorDDS::PropertyValue& value);
  // w answered with value: out of its fault, if it was in one, with one line
  // naming what, and published when its value or alarm state changed since
  // it was last shown (a poll that reads the same value posts nothing, as an
  // IOC's record posts on change). True when it was in fault.
  bool fresh(wire& w, const std::string& what, const VantorDDS::PropertyValue& value);
  // The equipment took a write of value to w, called inside the write: w's
  // channels hold the value written (the write's own event shows it), and
  // w's next fresh value is published only where it is not that value, so
  // that what the equipment holds follows the write and a read-back of the
  // value written is not posted again.
  void wrote(wire& w, const VantorDDS::PropertyValue& value);
  // One wire of a source that answers puts its channels in error alone (a
  // register the device refuses, an answer that is no number), with one line
  // naming what (the register) and why; the others go on. True when its
  // fault began or changed reason. A loss of the whole source takes over its
  // channels and gives them back to the fault when the source answers.
  bool fault(wire& w, const std::string& what, const std::string& why);
  bool inFault(const wire& w) const;
  bool isLost() const;
  unsigned long losses() const;
  const std::string& name() const { return m_name; }
  // Why the source was lost, while it is.
  std::string reason() const;

 private:
  std::string m_name;
  bool m_silent = false;
  wire& m_channels;
  mutable std::mutex m_mutex;
  bool m_lost = false;
  unsigned long m_losses = 0;
  std::string m_reason;
  std::vector<wire*> m_untilFresh;  // set up before the source runs
  struct mirrored {
    wire* w;
    const wire::channel* source;
  };
  std::vector<mirrored> m_mirrors;              // set up before the source runs
  std::map<const wire*, std::string> m_faults;  // the reason of each wire in fault
  // The value each wire last showed out of alarm; none while lost or in fault.
  std::map<const wire*, VantorDDS::PropertyValue> m_shown;
  // The value of a write each wire's equipment took, until its next fresh value.
  std::map<const wire*, VantorDDS::PropertyValue> m_written;

  void publishLocked(wire& w, const VantorDDS::PropertyValue& value);
  // The channel c mirrors, or null; the loss leaves a mirror alone while it
  // is silenced or its source is in error of its own.
  const wire::channel* mirrorSource(const wire::channel* c) const;
  bool lossLeaves(const wire::channel* c) const;
};

}  // namespace interpreter_X5

#endif
