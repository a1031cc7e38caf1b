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

#include <memory>
#include <vector>

#include "XMLNode.h"
#include "core/channels.h"

namespace interpreter_X5 {

class XMLAOIDevice;

class ChannelPipe : public KELClientHandler<channels::channel> {
 public:
  typedef std::shared_ptr<ChannelPipe> pipePtr;

  // Registers with the source at once.
  ChannelPipe(const channels::channelPtr& source, const channels::channelPtr& destination);
  ~ChannelPipe() override;
  ChannelPipe(const ChannelPipe&) = delete;
  ChannelPipe& operator=(const ChannelPipe&) = delete;

  // Runs on the thread that updated the source. A destination that refuses
  // the write throws into that thread. A pipe already copying on this thread
  // further up the stack (a cycle of pipes) copies nothing, so a cycle makes
  // one round and ends.
  void clientUpdate(channels::channel& source) override;

  channels::channelPtr source() const { return m_source; }
  channels::channelPtr destination() const { return m_destination; }

  // The `pipe` children of element and of its `pipes` children.
  static void parseXMLForPipes(const XMLNode& element, XMLAOIDevice& device);
  // The `pipe` children of element, in document order.
  static void parseXMLForChildPipes(const XMLNode& element, XMLAOIDevice& device);

  // Every pipe built; they live until the process ends.
  static std::vector<pipePtr> s_pipes;

 private:
  channels::channelPtr m_source;
  channels::channelPtr m_destination;
};

}  // namespace interpreter_X5

#endif
