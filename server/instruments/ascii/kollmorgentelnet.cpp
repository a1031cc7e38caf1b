#include "instruments/ascii/kollmorgentelnet.h"

#include <chrono>
#include <thread>

#include "core/active_object.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "instruments/textformat.h"

namespace interpreter_X5 {

namespace {

const interpreterdevice::kindregistration s_kollmorgentelnetKind(
    "kollmorgentelnet", [](channels::channelTable&, const std::string& name, const XMLNode& node) {
      return idevicelist{kollmorgentelnet::createkollmorgen(name, node)};
    });

enum InputIndex { kWrite = 0, kRead = 1, kStatus = 2, kError = 3 };

const long kAnswerTimeoutMs = 2000;
const long kPollPauseMs = 500;
const long kStopRetryPauseMs = 5;

struct subwiredef {
  const char* name;
  KELChannelDataType type;
  KELChannelDataDirection direction;
};

const subwiredef kSubwires[] = {
    {"analog_out_position", KEL_ChannelAnalog, KEL_ChannelOut},
    {"int_out_profile", KEL_ChannelInteger, KEL_ChannelOut},
    {"int_out_task", KEL_ChannelInteger, KEL_ChannelOut},
    {"int_out_opmode", KEL_ChannelInteger, KEL_ChannelOut},
    {"int_out_cmdsource", KEL_ChannelInteger, KEL_ChannelOut},
    {"int_out_table", KEL_ChannelInteger, KEL_ChannelOut},
    {"digital_out_move", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_home", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_enable", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_stop", KEL_ChannelDigital, KEL_ChannelOut},
    {"analog_in_position", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_velocity_command", KEL_ChannelAnalog, KEL_ChannelIn},
    {"int_in_status", KEL_ChannelInteger, KEL_ChannelIn},
    {"string_in_error_description", KEL_ChannelString, KEL_ChannelIn},
};

// A command or answer without its line end, for the lines.
std::string bare(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

const char* const kollmorgentelnet::inputchnlabels[4] = {"telnet_write_chn", "telnet_read_chn",
                                                         "telnet_status_chn", "telnet_error_chn"};
const int kollmorgentelnet::numinputchannels = 4;

ideviceptr kollmorgentelnet::createkollmorgen(const std::string& name, const XMLNode& node) {
  std::vector<std::string> names;
  for (int i = 0; i < numinputchannels; ++i) {
    const char* value = node.getAttribute(inputchnlabels[i]);
    if (value == nullptr) {
      logException("error - required kollmorgen attributes are missing : " +
                   std::string(inputchnlabels[i]) + " on kollmorgen : " + name);
    }
    names.emplace_back(value);
  }
  return std::make_shared<kollmorgentelnet>(name, names);
}

kollmorgentelnet::kollmorgentelnet(const std::string& name,
                                   const std::vector<std::string>& inputchannels)
    : interpreterdevice(name, KOLLMORGENTELNET),
      m_inputnames(inputchannels),
      m_worker(new vantor::active_object(1)),
      m_source(new sourcestate("[kollmorgentelnet] " + name, *this)) {
  // Its writes wait on the peer: a lane of its own, so a silent peer holds
  // up only its own writes.
  setWriteLane(this);
  for (const subwiredef& s : kSubwires)
    m_wireMap[s.name] = std::make_shared<kollmorgentelnet>(s.type, s.direction, this);
}

kollmorgentelnet::kollmorgentelnet(KELChannelDataType type, KELChannelDataDirection direction,
                                   kollmorgentelnet* owner)
    : interpreterdevice(type, direction, KOLLMORGENTELNET), m_owner(owner) {}

kollmorgentelnet::~kollmorgentelnet() {
  if (m_worker) {
    m_pause.stop();
    // The poll and the stop loop use this object: end them first.
    m_worker.reset();
  }
  for (const channels::channelPtr& c : m_inputs) c->removeClientHandler(this);
}

bool kollmorgentelnet::initialize() {
  std::shared_ptr<engineX5> engine = engineX5::activeEngine();
  std::vector<channels::channelPtr> inputs;
  for (const std::string& name : m_inputnames) {
    channels::channelPtr c;
    if (!engine || !engine->channel(name, c))
      logException("error - required kollmorgentelnet input channels are missing : " + name);
    inputs.push_back(c);
  }
  // The list is complete before the first update can read it.
  m_inputs = inputs;
  // What the poll reads is the drive's: none until it answers.
  for (const char* polled : {"analog_in_position", "analog_in_velocity_command"})
    m_wireMap[polled]->awaitSource();
  for (const channels::channelPtr& c : m_inputs) c->addClientHandler(this);
  std::lock_guard<std::mutex> guard(m_workerMutex);
  schedulePoll();
  m_initialized = true;
  return true;
}

void kollmorgentelnet::schedulePoll() {
  m_worker->schedule([this] { processTimerEvent(); }, std::chrono::milliseconds(1));
}

bool kollmorgentelnet::start() {
  std::lock_guard<std::mutex> guard(m_workerMutex);
  if (m_stopped) {
    // A stopped worker takes no work any more: a restart needs a new one.
    m_stopped = false;
    m_worker.reset(new vantor::active_object(1));
    m_pause.reset();
    // Stop requests the old worker never ran.
    m_stopsPending = 0;
    if (m_initialized) schedulePoll();
  }
  m_worker->start();
  return true;
}

bool kollmorgentelnet::stop() {
  m_pause.stop();
  std::lock_guard<std::mutex> guard(m_workerMutex);
  m_worker->releaseWork();
  // Neither the poll nor a stop loop outlives stop.
  m_worker->join();
  m_stopped = true;
  return true;
}

bool kollmorgentelnet::pollPause() {
  return m_pause.waitUntil(std::chrono::milliseconds(kPollPauseMs),
                           [this] { return m_stopsPending.load() != 0; }) &&
         m_stopsPending.load() == 0;
}

bool kollmorgentelnet::kollSendReceive(const std::string& command, std::string& response) {
  return exchange(command, response, false);
}

bool kollmorgentelnet::exchange(const std::string& command, std::string& response,
                                bool yieldToStop) {
  // Not ready before initialize has bound the transport.
  if (m_inputs.size() != static_cast<size_t>(numinputchannels)) return false;
  std::lock_guard<SynchronizationLock> guard(m_exchangeLock);
  // Tested under the lock, so a stop asked for before it goes first.
  if (yieldToStop && m_stopsPending.load() != 0) return false;
  response.clear();
  // A stale answer must not pass for the answer to this command.
  m_inputs[kRead]->update(std::string());
  // A transport that refuses the command has had no answer to it.
  if (!m_inputs[kWrite]->setStringValue(command)) {
    exchanged(command, false);
    return false;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  for (;;) {
    if (!response.empty()) {
      exchanged(command, true);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      exchanged(command, false);
      return false;
    }
    response = m_inputs[kRead]->stringValue();
    if (response.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void kollmorgentelnet::exchanged(const std::string& command, bool answered) {
  if (answered) {
    m_source->answered();
    return;
  }
  m_source->lost("no answer to " + bare(command));
}

bool kollmorgentelnet::setKoll(std::string command, bool set) {
  std::string why;
  return setKoll(command, set, why);
}

bool kollmorgentelnet::setKoll(const std::string& command, bool set, std::string& why) {
  const std::string name = bare(command);
  std::string answer;
  if (!kollSendReceive(command, answer)) {
    why = "the drive did not answer " + name;
    return false;
  }
  if (answer.find("Error") != std::string::npos) {
    why = "the drive refused " + name + ": " + bare(answer);
    return false;
  }
  if (set) {
    std::string confirmation;
    // A silent drive does not fail the command; a refusal does.
    if (kollSendReceive("MT.SET\r\n", confirmation) &&
        confirmation.find("Error") != std::string::npos) {
      why = "the drive refused MT.SET after " + name + ": " + bare(confirmation);
      return false;
    }
  }
  return true;
}

void kollmorgentelnet::kollQuery(const std::string& command, const std::string& target,
                                 const char* format) {
  query(command, target, format, false);
}

bool kollmorgentelnet::query(const std::string& command, const std::string& target,
                             const char* format, bool yieldToStop) {
  std::string answer;
  if (!exchange(command, answer, yieldToStop)) return !yieldToStop || m_stopsPending.load() == 0;
  size_t end = answer.find(' ');
  if (end == std::string::npos) end = answer.find("\r\n");
  if (end == std::string::npos) return true;
  float value = 0.0f;
  if (textformat::scanFloat(answer.substr(0, end), format, value))
    m_wireMap[target]->updateChannels(value);
  return true;
}

// A stop asked for ends the cycle at once: the stop loop, queued behind it on
// the worker, takes the link before the next query.
void kollmorgentelnet::processTimerEvent() {
  if (!query("VL.CMD\r\n", "analog_in_velocity_command", "%f", true) || !pollPause()) return;
  if (!query("PL.FB\r\n", "analog_in_position", "%f", true)) return;
  pollPause();
}

bool kollmorgentelnet::moveSequence(std::string& why) {
  struct step {
    std::string command;
    bool set;
    const char* failure;
  };
  const step steps[] = {
      {textformat::format("MT.TNUM %d\r\n", m_table.load()), true,
       "[kollmorgentelnet] MT.TNUM failed. Aborting move."},
      {textformat::format("MT.NUM %d\r\n", m_task.load()), true,
       "[kollmorgentelnet] MT.NUM failed. Aborting move."},
      {textformat::format("MT.P %.3f\r\n", static_cast<double>(m_position.load())), true,
       "[kollmorgentelnet] MT.P failed. Aborting move."},
      {textformat::format("MT.CNTL %d\r\n", m_profile.load()), true,
       "[kollmorgentelnet] MT.CNTL failed. Aborting move."},
      {textformat::format("MT.MOVE %d\r\n", m_task.load()), false,
       "[kollmorgentelnet] MT.MOVE failed."},
  };
  for (const step& s : steps) {
    if (!setKoll(s.command, s.set, why)) {
      logMessage(s.failure);
      return false;
    }
  }
  return true;
}

void kollmorgentelnet::requestStop() {
  // Cuts the poll's pause short; the poll then leaves the link to the stop.
  m_pause.change([this] { ++m_stopsPending; });
  std::lock_guard<std::mutex> guard(m_workerMutex);
  m_worker->post([this] { stopLoop(); });
}

void kollmorgentelnet::stopLoop() {
  for (;;) {
    if (!m_pause.wait(std::chrono::milliseconds(kStopRetryPauseMs))) break;
    const bool accepted = setKoll("DRV.STOP\r\n", false);
    logMessage("SENDING DRV.STOP");
    if (accepted) break;
  }
  --m_stopsPending;
}

void kollmorgentelnet::serviceSetConst(const channels::channel& c) {
  kollmorgentelnet* owner = m_owner;
  const std::string wireName = c.wireName();
  if (owner == nullptr) {
    logMessage("kollmorgentelnet: error!!! " + wireName);
    return;
  }
  const VantorDDS::PropertyValue setPoint = c.setPoint();
  if (wireName == "analog_out_position") {
    const float position = setPoint.floatValue();
    owner->m_position = position;
    logMessage(textformat::format("position set: %f", static_cast<double>(position)));
  } else if (wireName == "int_out_profile") {
    owner->m_profile = setPoint.intValue();
  } else if (wireName == "int_out_table") {
    owner->m_table = setPoint.intValue();
  } else if (wireName == "int_out_task") {
    owner->m_task = setPoint.intValue();
  } else if (wireName == "digital_out_move") {
    std::string why;
    if (!owner->moveSequence(why)) refuseWrite(why);
  } else if (wireName == "digital_out_stop") {
    // On the IDevice's own worker: a silent drive would otherwise hold the
    // writer's thread, often the EPICS write worker every variable shares.
    // The stop is retried there until the drive accepts it.
    owner->requestStop();
  } else if (wireName == "int_out_cmdsource") {
    owner->commandOrRefuse(textformat::format("DRV.CMDSOURCE %d\r\n", setPoint.intValue()));
  } else if (wireName == "int_out_opmode") {
    owner->commandOrRefuse(textformat::format("DRV.OPMODE %d\r\n", setPoint.intValue()));
  } else if (wireName == "digital_out_home") {
    if (!owner->commandOrRefuse("HOME.MOVE\r\n")) logMessage("HOME.MOVE error");
  } else if (wireName == "digital_out_enable") {
    std::string why;
    bool accepted = owner->setKoll("DRV.DIS\r\n", false, why);
    if (setPoint.booleanValue()) {
      std::string enable;
      if (!owner->setKoll("DRV.EN\r\n", false, enable) && accepted) {
        accepted = false;
        why = enable;
      }
    }
    if (!accepted) refuseWrite(why);
  } else {
    logMessage("kollmorgentelnet: error!!! " + wireName);
  }
}

bool kollmorgentelnet::commandOrRefuse(const std::string& command) {
  std::string why;
  if (setKoll(command, false, why)) return true;
  refuseWrite(why);
  return false;
}

void kollmorgentelnet::clientUpdateConst(const channels::channel& c) {
  if (m_inputs.size() != static_cast<size_t>(numinputchannels)) return;
  if (&c == m_inputs[kStatus].get()) {
    m_wireMap["int_in_status"]->updateChannels(c.intValue());
  } else if (&c == m_inputs[kError].get()) {
    m_wireMap["string_in_error_description"]->updateChannels(c.stringValue());
  }
}

}  // namespace interpreter_X5
