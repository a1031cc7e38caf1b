/*
 * Copies each source update to a pipe's destination and builds the pipes from XML. An update
 * enters at clientUpdate, which either writes on the calling thread through writeNow or hands a
 * job to the destination's lane, where applyWrite or one of the refusals finishes it. Both routes
 * keep t_activePipes current, and that list is what ends cycles. A waiting job and its pipe share
 * one slot, so a newer value can overtake an older one that has not begun. Parsing ends in
 * buildPipe, which stores the finished pipe in s_pipes.
 */
#include "idevices/ChannelPipe.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/PropertyChannel.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "idevices/XMLAOIDevice.h"
#include "instruments/epics/writehandover.h"

namespace interpreter_X5 {

std::vector<ChannelPipe::pipePtr> ChannelPipe::s_pipes;

namespace {

// Pipes copying on this thread right now, innermost last.
thread_local std::vector<const ChannelPipe*> t_activePipes;

std::mutex& pipesMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

// The source is given only a plain this pointer, so this stored reference is what keeps a pipe
// alive once buildPipe returns.
void keep(const ChannelPipe::pipePtr& pipe) {
  std::lock_guard<std::mutex> guard(pipesMutex());
  ChannelPipe::s_pipes.push_back(pipe);
}

// Keeps an absent attribute apart from an empty one: source="" yields an empty string that still
// counts as given.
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
  // Without an active engine the attributes are applied with engine type 0. They come after the
  // wire's array size, so that size cannot overwrite anything they set.
  std::shared_ptr<engineX5> engine = engineX5::activeEngine();
  channels::applyAttributes(element, c, engine ? engine->type() : 0);
  return c;
}

// A channel name wins over a wire name, and with neither the end is null. For source="a" wire="x",
// the source end resolves to channel a, while the destination has no name and falls through to an
// anonymous channel on x.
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
  // Registered last, when both ends are set, because updates may arrive from here on.
  m_source->addClientHandler(this);
}

// The source may outlive the pipe; it must not call a pipe that is gone.
ChannelPipe::~ChannelPipe() { m_source->removeClientHandler(this); }

// A write waiting for its lane: the newest value, and the pipes that led to
// it, which the lane's worker takes as its own while it writes.
struct ChannelPipe::pending {
  // Guards the three fields below, which the source's thread and the lane's worker both touch.
  // clientUpdate takes it after m_waitingLock; the worker's side takes it alone, so the two locks
  // are never taken in opposite order.
  std::mutex lock;
  VantorDDS::PropertyValue value;
  std::vector<const ChannelPipe*> chain;
  // Once true, the value has been taken or refused, and the next update must make a new slot.
  bool begun = false;
};

// The pipe pointer does not own; it relies on s_pipes keeping every built pipe. The slot is shared
// with the pipe's m_waiting.
struct ChannelPipe::lanewrite {
  ChannelPipe* pipe = nullptr;
  std::shared_ptr<pending> slot;
};

writehandover<ChannelPipe::lanewrite, plainrounds>& ChannelPipe::writes() {
  typedef writehandover<lanewrite, plainrounds> handover;
  // The stop's counts are of client writes: a pipe's are none.
  const handover::refusefn atStop = [](lanewrite& job) {
    refuseAtStop(job);
    return handover::refusal{};
  };
  // Never destroyed: a pipe may copy while the process exits.
  static auto* const s_writes =
      new handover(&ChannelPipe::applyWrite, atStop, &ChannelPipe::laneOf,
                   &ChannelPipe::unreachableOf, &ChannelPipe::refuseUnreachable);
  return *s_writes;
}

void ChannelPipe::startWrites() { writes().start(); }

void ChannelPipe::stopWrites() { writes().stop(); }

void ChannelPipe::clientUpdate(channels::channel& source) {
  // With pipes a to b and b to a, the first copies into b, the second copies back into a, and the
  // first then finds itself in the list and returns.
  if (std::find(t_activePipes.begin(), t_activePipes.end(), this) != t_activePipes.end()) return;
  if (m_destination->writeLane() == nullptr || !writes().accepting()) {
    writeNow(source);
    return;
  }
  // Value and chain are captured on this thread, since t_activePipes means something else on the
  // lane's worker.
  VantorDDS::PropertyValue value = source.value();
  std::vector<const ChannelPipe*> chain = t_activePipes;
  chain.push_back(this);
  std::lock_guard<std::mutex> guard(m_waitingLock);
  if (m_waiting) {
    std::lock_guard<std::mutex> slot(m_waiting->lock);
    // The worker sets begun under this same lock, so an update either replaces a value not yet
    // taken or goes on to queue its own job. If 1 waits while 2 and 3 arrive, only 3 is written.
    if (!m_waiting->begun) {
      m_waiting->value = std::move(value);
      m_waiting->chain = std::move(chain);
      return;
    }
  }
  lanewrite job;
  job.pipe = this;
  job.slot = std::make_shared<pending>();
  job.slot->value = std::move(value);
  job.slot->chain = std::move(chain);
  std::shared_ptr<pending> handed = job.slot;
  // The slot is remembered only if the job was accepted; otherwise later updates would be stored
  // in a slot that no worker takes.
  if (writes().accept(std::move(job))) m_waiting = std::move(handed);
}

void ChannelPipe::writeNow(const channels::channel& source) {
  t_activePipes.push_back(this);
  // Pops the entry on an exception too; a leftover entry would make this pipe ignore later updates
  // on this thread.
  struct leave {
    ~leave() { t_activePipes.pop_back(); }
  } onExit;
  m_destination->setValue(source.value());
}

void ChannelPipe::applyWrite(lanewrite& job) {
  VantorDDS::PropertyValue value;
  std::vector<const ChannelPipe*> chain;
  {
    std::lock_guard<std::mutex> slot(job.slot->lock);
    job.slot->begun = true;
    value = job.slot->value;
    chain.swap(job.slot->chain);
  }
  // The pipes that led here are copying, as if on the source's thread.
  t_activePipes.swap(chain);
  // After the swap, chain holds the worker's own list, and the destructor puts it back however the
  // write ends.
  struct leave {
    std::vector<const ChannelPipe*>& outer;
    ~leave() { t_activePipes.swap(outer); }
  } onExit{chain};
  // The source's write has already gone on, so failures are logged here; in writeNow they pass to
  // the caller.
  try {
    // A refusal is the write's own line.
    job.pipe->m_destination->setValue(value);
  } catch (const std::string& e) {
    logMessage(e);
  } catch (const std::exception& e) {
    logMessage(e.what());
  }
}

// Marks the slot as begun, so a later update queues a new job instead of filling a refused one.
// The log line is written after the lock is released.
void ChannelPipe::refuse(lanewrite& job, const std::string& why) {
  VantorDDS::PropertyValue value;
  {
    std::lock_guard<std::mutex> slot(job.slot->lock);
    job.slot->begun = true;
    value = job.slot->value;
  }
  logRefusedWrite(job.pipe->m_destination->name(), describeWritten(value), why);
}

void ChannelPipe::refuseAtStop(lanewrite& job) { refuse(job, "not written: the server stopped"); }

const void* ChannelPipe::laneOf(const lanewrite& job) {
  return job.pipe->m_destination->writeLane();
}

std::string ChannelPipe::unreachableOf(const lanewrite& job) {
  return job.pipe->m_destination->unreachable();
}

void ChannelPipe::refuseUnreachable(lanewrite& job, const std::string& why) { refuse(job, why); }

// Direct pipe children come first, then those of each pipes group. Groups nested inside a group
// are not searched.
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
    // With a channel attribute, source, destination and wire are ignored. channel="c" out_wire="o"
    // in_wire="i" builds c to o, then i to c; each direction needs its own wire.
    if (channel) {
      buildPipe(channel, std::nullopt, outWire, pipe, device);
      buildPipe(std::nullopt, channel, inWire, pipe, device);
    } else {
      buildPipe(source, destination, wireName, pipe, device);
    }
  }
}

}  // namespace interpreter_X5
