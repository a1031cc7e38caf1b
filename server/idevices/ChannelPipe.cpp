#include "idevices/ChannelPipe.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "idevices/XMLAOIDevice.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"

namespace interpreter_X5 {

std::vector<ChannelPipe::pipePtr> ChannelPipe::s_pipes;

namespace {

// Pipes copying on this thread right now, innermost last.
thread_local std::vector<const ChannelPipe*> t_activePipes;

std::mutex& pipesMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

void keep(const ChannelPipe::pipePtr& pipe) {
  std::lock_guard<std::mutex> guard(pipesMutex());
  ChannelPipe::s_pipes.push_back(pipe);
}

std::optional<std::string> optionalAttribute(const XMLNode& element, const char* name) {
  const char* value = element.getAttribute(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A channel that stands for sub-wire name of device: writes into it reach the
// sub-wire, which is declared first when the device lacks it.
channels::channelPtr anonymousChannel(const std::string& name, const XMLNode& element,
                                      XMLAOIDevice& device) {
  if (!device.isWireAdded(name)) device.addNewWire(name);
  std::shared_ptr<wire> w = device.subwire(name);
  auto c = std::make_shared<channels::channel>("", w->type(), w->direction());
  c->addServiceHandler(w.get());
  c->arraySize(w->arraySize());
  std::shared_ptr<engineX5> engine = engineX5::activeEngine();
  channels::applyAttributes(element, c, engine ? engine->type() : 0);
  return c;
}

channels::channelPtr pipeEnd(const std::optional<std::string>& channelName,
                             const std::optional<std::string>& wireName, const XMLNode& element,
                             XMLAOIDevice& device) {
  if (channelName) return device.getChannelByName(*channelName);
  if (wireName) return anonymousChannel(*wireName, element, device);
  return channels::channelPtr();
}

void buildPipe(const std::optional<std::string>& sourceName,
               const std::optional<std::string>& destinationName,
               const std::optional<std::string>& wireName, const XMLNode& element,
               XMLAOIDevice& device) {
  channels::channelPtr source = pipeEnd(sourceName, wireName, element, device);
  channels::channelPtr destination = pipeEnd(destinationName, wireName, element, device);
  if (!source || !destination) logError("INVALID PIPE!");
  keep(std::make_shared<ChannelPipe>(source, destination));
}

}  // namespace

ChannelPipe::ChannelPipe(const channels::channelPtr& source,
                         const channels::channelPtr& destination)
    : m_source(source), m_destination(destination) {
  m_source->addClientHandler(this);
}

// The source may outlive the pipe; it must not call a pipe that is gone.
ChannelPipe::~ChannelPipe() { m_source->removeClientHandler(this); }

void ChannelPipe::clientUpdate(channels::channel& source) {
  if (std::find(t_activePipes.begin(), t_activePipes.end(), this) != t_activePipes.end()) return;
  t_activePipes.push_back(this);
  struct leave {
    ~leave() { t_activePipes.pop_back(); }
  } onExit;
  m_destination->setValue(source.value());
}

void ChannelPipe::parseXMLForPipes(const XMLNode& element, XMLAOIDevice& device) {
  parseXMLForChildPipes(element, device);
  for (XMLNode list = element.firstChild("pipes"); !list.isEmpty();
       list = list.nextSibling("pipes"))
    parseXMLForChildPipes(list, device);
}

void ChannelPipe::parseXMLForChildPipes(const XMLNode& element, XMLAOIDevice& device) {
  for (XMLNode pipe = element.firstChild("pipe"); !pipe.isEmpty();
       pipe = pipe.nextSibling("pipe")) {
    const auto source = optionalAttribute(pipe, "source");
    const auto destination = optionalAttribute(pipe, "destination");
    const auto wireName = optionalAttribute(pipe, "wire");
    const auto channel = optionalAttribute(pipe, "channel");
    const auto outWire = optionalAttribute(pipe, "out_wire");
    const auto inWire = optionalAttribute(pipe, "in_wire");
    if (channel) {
      buildPipe(channel, std::nullopt, outWire, pipe, device);
      buildPipe(std::nullopt, channel, inWire, pipe, device);
    } else {
      buildPipe(source, destination, wireName, pipe, device);
    }
  }
}

}  // namespace interpreter_X5
