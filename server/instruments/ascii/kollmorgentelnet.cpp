#include "instruments/ascii/kollmorgentelnet.h"

#include <algorithm>
#include <chrono>

#include "core/active_object.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/util.h"
#include "instruments/ascii/asciiclient.h"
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
const long kStopRetryPauseMs = 100;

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

const char* const kVelocityQuery = "VL.CMD\r\n";
const char* const kPositionQuery = "PL.FB\r\n";

// A command or answer without its line end, for the lines.
std::string bare(const std::string& text) { return util::escapedControls(util::trimmedEnd(text)); }

// Added to why a command that went out got no answer.
const char* const kMayApply = "; the device may still apply it";

// A polled channel and its query, for the lines: "position (PL.FB)".
std::string queryName(const std::string& target, const std::string& command) {
  const size_t at = target.find("_in_");
  const std::string channel = at == std::string::npos ? target : target.substr(at + 4);
  return channel + " (" + bare(command) + ")";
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
  // What the poll reads is the drive's: none until it answers, and after a
  // loss only its own next answer takes it out of error.
  for (const char* polled : {"analog_in_position", "analog_in_velocity_command"}) {
    m_wireMap[polled]->awaitSource();
    m_source->keepUntilFresh(*m_wireMap[polled]);
  }
  // An ASCII client as transport is asked directly: the exchange waits on
  // its connection, and only this drive's poll probes it.
  for (const auto& entry : engine->ideviceMap()) {
    auto link = std::dynamic_pointer_cast<asciiclient>(entry.second);
    if (!link) continue;
    const wire::channelList_t sent = link->subwire("string_out_message")->channelList();
    const wire::channelList_t read = link->subwire("string_in_response")->channelList();
    if (std::find(sent.begin(), sent.end(), inputs[kWrite].get()) != sent.end() &&
        std::find(read.begin(), read.end(), inputs[kRead].get()) != read.end()) {
      m_link = link;
      // One line for the link and the drive: the link's, naming the drive.
      link->setProbed(m_source->name());
      m_source->silence();
    }
  }
  // The transport's status and its text, value and alarm in one event.
  m_source->addMirror(*m_wireMap["int_in_status"], *inputs[kStatus]);
  m_source->addMirror(*m_wireMap["string_in_error_description"], *inputs[kError]);
  for (const channels::channelPtr& c : m_inputs) c->addClientHandler(this);
  // A transport initialized before this drive shows its status already.
  for (int copied : {kStatus, kError}) m_source->mirror(*inputs[copied]);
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

void kollmorgentelnet::beginStop() { m_pause.stop(); }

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
  std::string why;
  return exchange(command, response, false, false, why);
}

bool kollmorgentelnet::exchange(const std::string& command, std::string& response,
                                bool yieldToStop, bool probe, std::string& why, bool* sent) {
  bool went = false;
  const bool answered = exchangeOnce(command, response, yieldToStop, probe, why, went);
  if (sent != nullptr) *sent = went;
  return answered;
}

bool kollmorgentelnet::exchangeOnce(const std::string& command, std::string& response,
                                    bool yieldToStop, bool probe, std::string& why, bool& sent) {
  // Not ready before initialize has bound the transport.
  if (m_inputs.size() != static_cast<size_t>(numinputchannels)) {
    why = "the drive is not initialized";
    return false;
  }
  std::lock_guard<SynchronizationLock> guard(m_exchangeLock);
  // Tested under the lock, so a stop asked for before it goes first.
  if (yieldToStop && m_stopsPending.load() != 0) {
    why = "a stop goes first";
    return false;
  }
  // The poll ends with the server's stop, whatever exchange it waited for.
  if (yieldToStop && m_pause.stopped()) {
    why = "the server stops";
    return false;
  }
  response.clear();
  bool answered;
  if (m_link) {
    answered = m_link->exchange(command, probe, response, why, &sent);
  } else {
    answered = channelExchange(command, response, sent);
    if (!answered) why = "no answer within " + std::to_string(kAnswerTimeoutMs) + " ms";
  }
  if (!answered) {
    why = bare(command) + ": " + why;
    // The drive is lost with its link; a link not started yet (or stopped)
    // refused the command and has lost nothing.
    if (!m_link || m_link->lost()) m_source->lost(why);
  }
  return answered;
}

// Through any IDevice's channels: the command written, the answer awaited
// in the read channel, whose updates clientUpdateConst reports.
bool kollmorgentelnet::channelExchange(const std::string& command, std::string& response,
                                       bool& sent) {
  // A stale answer must not pass for the answer to this command.
  m_inputs[kRead]->update(std::string());
  // A transport that refuses the command has had no answer to it.
  if (!m_inputs[kWrite]->setStringValue(command)) return false;
  sent = true;
  std::unique_lock<std::mutex> hold(m_answerMutex);
  m_answerCondition.wait_for(hold, std::chrono::milliseconds(kAnswerTimeoutMs), [&] {
    response = m_inputs[kRead]->stringValue();
    return !response.empty();
  });
  return !response.empty();
}

bool kollmorgentelnet::setKoll(std::string command, bool set) {
  std::string why;
  return setKoll(command, set, why);
}

bool kollmorgentelnet::setKoll(const std::string& command, bool set, std::string& why) {
  const std::string name = bare(command);
  std::string answer;
  bool sent = false;
  if (!exchange(command, answer, false, false, why, &sent)) {
    if (sent) why += kMayApply;
    return false;
  }
  m_source->answered();
  if (answer.find("Error") != std::string::npos) {
    why = "the drive refused " + name + ": " + bare(answer);
    return false;
  }
  if (set) {
    std::string confirmation;
    if (!exchange("MT.SET\r\n", confirmation, false, false, why, &sent)) {
      if (sent) why += kMayApply;
      return false;
    }
    if (confirmation.find("Error") != std::string::npos) {
      why = "the drive refused MT.SET after " + name + ": " + bare(confirmation);
      return false;
    }
  }
  return true;
}

// The drive answers its queries as measurements: every answer is read as
// one, whatever the format (always "%f").
void kollmorgentelnet::kollQuery(const std::string& command, const std::string& target,
                                 const char*) {
  query(command, target, false);
}

bool kollmorgentelnet::query(const std::string& command, const std::string& target,
                             bool yieldToStop) {
  std::string answer, why;
  if (!exchange(command, answer, yieldToStop, true, why))
    return !yieldToStop || m_stopsPending.load() == 0;
  // Answered: the link stands, whatever the answer says.
  m_source->answered();
  wire& published = *m_wireMap[target];
  const std::string what = queryName(target, command);
  float value = 0.0f;
  // An answer that is no number is this query's fault, shown on its own
  // channels: they must not keep a value that looks current. The drive's
  // other channels and its link go on.
  if (answer.find("Error") != std::string::npos || !textformat::parseMeasurement(answer, value)) {
    m_source->fault(published, what, bare(command) + " answered \"" + bare(answer) + "\"");
    return true;
  }
  VantorDDS::PropertyValue measured;
  measured.floatValue(value);
  // Out of a fault or a loss with its own value, in one event.
  m_source->fresh(published, what, measured);
  return true;
}

// A stop asked for ends the cycle at once: the stop loop, queued behind it on
// the worker, takes the link before the next query.
void kollmorgentelnet::processTimerEvent() {
  if (m_pause.stopped()) return;
  if (!query(kVelocityQuery, "analog_in_velocity_command", true) || !pollPause()) return;
  if (!query(kPositionQuery, "analog_in_position", true)) return;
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

// Retried at a steady pace until the drive takes it. While the link is lost
// the stop probes it with the poll's query, and is sent once it answers:
// a silent drive finds one stop waiting, not one per attempt.
//
// The poll waits behind the stop on the worker, so the stop takes over its
// queries: between attempts, one of them every poll pause, in the poll's
// order. What the drive's position and velocity show is never older than a
// poll's period (or is in error) however long the stop is refused.
void kollmorgentelnet::stopLoop() {
  logMessage("SENDING DRV.STOP");
  const struct {
    const char* command;
    const char* target;
  } polled[] = {{kVelocityQuery, "analog_in_velocity_command"},
                {kPositionQuery, "analog_in_position"}};
  size_t nextPolled = 0;
  std::chrono::steady_clock::time_point pollDue = std::chrono::steady_clock::now();
  unsigned long attempts = 0;
  bool told = false;
  // The server's stop ends the retries before their next call, a pause
  // between them cut short; a stop it came before is not sent.
  const auto ended = [&] {
    if (!m_pause.stopped()) return false;
    if (!told) logMessage(m_source->name() + " DRV.STOP not sent: the server stops");
    return true;
  };
  for (;; ++attempts) {
    if (attempts != 0) m_pause.wait(std::chrono::milliseconds(kStopRetryPauseMs));
    if (ended()) break;
    std::string why;
    bool taken = false;
    if (attempts != 0 && std::chrono::steady_clock::now() >= pollDue) {
      query(polled[nextPolled].command, polled[nextPolled].target, false);
      nextPolled = (nextPolled + 1) % 2;
      pollDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollPauseMs);
    } else if (m_link && m_link->lost()) {
      // While the link is lost, the poll's query probes it.
      query(kVelocityQuery, "analog_in_velocity_command", false);
    }
    if (ended()) break;
    if (m_link && m_link->lost())
      why = "link lost (" + m_link->lossReason() + "): DRV.STOP not sent";
    else
      taken = setKoll("DRV.STOP\r\n", false, why);
    if (taken) {
      if (told)
        logMessage(m_source->name() + " DRV.STOP taken after " + std::to_string(attempts + 1) +
                   " attempts");
      break;
    }
    if (!told) {
      logMessage(m_source->name() + " DRV.STOP not taken: " + why + "; retried every " +
                 std::to_string(kStopRetryPauseMs) + " ms until the drive takes it");
      told = true;
    }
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
    // Enabling disables first; a disable not taken ends the write there.
    if (owner->commandOrRefuse("DRV.DIS\r\n") && setPoint.booleanValue())
      owner->commandOrRefuse("DRV.EN\r\n");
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
  if (&c == m_inputs[kRead].get()) {
    // An exchange through channels waits for this.
    std::lock_guard<std::mutex> hold(m_answerMutex);
    m_answerCondition.notify_all();
  } else if (&c == m_inputs[kStatus].get() || &c == m_inputs[kError].get()) {
    m_source->mirror(c);
  }
}

}  // namespace interpreter_X5
