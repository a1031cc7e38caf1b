#ifndef INTERPRETER_X5_CHANNELPIPE_H
#define INTERPRETER_X5_CHANNELPIPE_H

// A pipe copies every new value of its source channel into its destination
// channel's set point, as a client write. XML-described IDevices declare their
// pipes in their own element:
//   <pipe source="a" destination="b"/>           named channel to named channel
//   <pipe source="a" wire="analog_out_x"/>       named channel into a sub-wire
//   <pipe channel="c" out_wire="..." in_wire="..."/>   both ways at once
// An end given by a wire is an anonymous channel served by that sub-wire, so
// writes into it reach the sub-wire; it is held by the pipe alone.
//
// A destination whose writes may wait on a device (it has a write lane) is
// written on that lane's worker, not on the thread that updated the source:
// a device that answers slowly or not at all holds up no other writer, and
// the source's own write is done once its value is stored. While one write
// of a pipe waits for its turn, a newer value replaces it. When the device
// is found lost, the writes waiting are refused at once, one line each.
// Other destinations are written at once, on the source's thread, as are
// all of them before the first start and after a stop.

#include <memory>
#include <mutex>
#include <vector>

#include "XMLNode.h"
#include "core/channels.h"

namespace interpreter_X5 {

class XMLAOIDevice;
struct plainrounds;
template <class Job, class Rounds>
class writehandover;

class ChannelPipe : public KELClientHandler<channels::channel> {
 public:
  typedef std::shared_ptr<ChannelPipe> pipePtr;

  // Registers with the source at once.
  ChannelPipe(const channels::channelPtr& source, const channels::channelPtr& destination);
  ~ChannelPipe() override;
  ChannelPipe(const ChannelPipe&) = delete;
  ChannelPipe& operator=(const ChannelPipe&) = delete;

  // Runs on the thread that updated the source; see above for where the
  // destination is written. A pipe already copying further up the chain
  // that led here (a cycle of pipes, also across a lane) copies nothing, so
  // a cycle makes one round and ends.
  void clientUpdate(channels::channel& source) override;

  // The lane workers: started by every XMLAO IDevice's start (once), ended
  // by its stop, which refuses the writes still waiting and waits for the
  // one each lane applies.
  static void startWrites();
  static void stopWrites();

  channels::channelPtr source() const { return m_source; }
  channels::channelPtr destination() const { return m_destination; }

  // The `pipe` children of element and of its `pipes` children.
  static void parseXMLForPipes(const XMLNode& element, XMLAOIDevice& device);
  // The `pipe` children of element, in document order.
  static void parseXMLForChildPipes(const XMLNode& element, XMLAOIDevice& device);

  // Every pipe built; they live until the process ends.
  static std::vector<pipePtr> s_pipes;

 private:
  struct pending;
  struct lanewrite;
  static void applyWrite(lanewrite& job);
  static void refuseAtStop(lanewrite& job);
  static const void* laneOf(const lanewrite& job);
  static std::string unreachableOf(const lanewrite& job);
  static void refuseUnreachable(lanewrite& job, const std::string& why);
  static void refuse(lanewrite& job, const std::string& why);

  static writehandover<lanewrite, plainrounds>& writes();
  void writeNow(const channels::channel& source);

  channels::channelPtr m_source;
  channels::channelPtr m_destination;
  // The write handed to the lane last; replaced while it has not begun.
  std::mutex m_waitingLock;
  std::shared_ptr<pending> m_waiting;
};

}  // namespace interpreter_X5

#endif
