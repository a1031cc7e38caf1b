#include "instruments/modbus/ilbeth24.h"

#include "core/interpreterlog.h"
#include "core/util.h"

#include <utility>
#include <vector>

namespace interpreter_X5 {

// A client value's check: accepted when low <= v <= high, or v is zero where
// zeroToo says so.
struct ilbeth24::registerdef {
  const char* wire;
  int address;
  bool written;
  int32_t low;
  int32_t high;
  bool zeroToo;
  const char* refusal;
};

namespace {

typedef ilbeth24::registerdef registerdef;

const interpreterdevice::kindregistration s_ilbeth24Kind("ilbeth24", [](channels::channelTable&,
                                                                        const std::string& name,
                                                                        const XMLNode& node) {
  return idevicelist{ilbeth24::createilbeth24(name, node)};
});

const long kReconnectPauseMs = 5000;
const int kOutputRegister = 2;

std::string registerName(const registerdef& r) {
  return "register " + std::to_string(r.address) + " (" + r.wire + ")";
}

// In read order.
const registerdef kRegisters[] = {
    {"int_in_digital_io", 0, false, 0, 0, false, nullptr},
    {"int_in_digital_inputs", 1, false, 0, 0, false, nullptr},
    {"int_out_digital_outputs", 2, true, 0, 65535, false,
     "int_out_digital_outputs range [0,65535]"},
    {"int_in_status_register", 4, false, 0, 0, false, nullptr},
    {"int_in_io_diagnostic_reg", 5, false, 0, 0, false, nullptr},
    {"int_in_netfail_reason", 6, false, 0, 0, false, nullptr},
    {"int_out_modbus_timeout", 1280, true, 200, 65000, true,
     "modbus timeout range: 0 or [200,65000]"},
    {"int_out_watchdog_timeout", 2000, true, 200, 65000, true,
     "watchdog timeout range: 0 or [200,65000]"},
    {"int_out_fault_response_mode", 2002, true, 0, 2, false, "fault mode range: [0,2]"},
    {"int_out_command_register", 2006, true, 0, 4, false, "command register range: [0,4]"},
};

const registerdef* findRegister(const std::string& wire) {
  for (const registerdef& r : kRegisters)
    if (wire == r.wire) return &r;
  return nullptr;
}

}  // namespace

ideviceptr ilbeth24::createilbeth24(const std::string& name, const XMLNode& node) {
  const std::string ip = util::getRequiredAttribute<std::string>(node, "ip");
  const int period = util::getRequiredAttribute<int>(node, "pollingPeriod");
  return std::make_shared<ilbeth24>(name, ip.c_str(), static_cast<unsigned int>(period));
}

ilbeth24::ilbeth24(const std::string& name, const char* ip, unsigned int pollingPeriod)
    : interpreterdevice(name, ILBETH24),
      m_address(ip),
      m_pollingPeriod(pollingPeriod),
      m_link(new modbuslink(ip)),
      m_poll(new modbuspoll),
      m_status(std::make_shared<ilbeth24>(KEL_ChannelString, KEL_ChannelIn, this)),
      m_source(new modbussource("[ILBETH24] " + std::string(ip), *this, *m_status)) {
  // Its writes wait on the peer: a lane of its own, so a silent peer holds
  // up only its own writes.
  setWriteLane(this);
  for (const registerdef& r : kRegisters) {
    m_wireMap[r.wire] = std::make_shared<ilbeth24>(
        KEL_ChannelInteger, r.written ? KEL_ChannelOut : KEL_ChannelIn, this);
  }
  m_wireMap["string_in_modbus_status"] = m_status;
}

ilbeth24::ilbeth24(KELChannelDataType type, KELChannelDataDirection direction, ilbeth24* owner)
    : interpreterdevice(type, direction, ILBETH24), m_owner(owner) {}

// The poll uses this object: it ends before the link goes.
ilbeth24::~ilbeth24() { m_poll.reset(); }

bool ilbeth24::initialize() {
  // The registers' values are the station's: none until a poll reads them,
  // and after a loss each leaves its error with its own next value.
  for (const registerdef& r : kRegisters) {
    m_wireMap[r.wire]->awaitSource();
    m_source->keepUntilFresh(*m_wireMap[r.wire]);
  }
  m_outputWord = 0;
  {
    std::lock_guard<SynchronizationLock> guard(m_link->lock());
    if (connectLocked()) m_source->status("connected");
  }
  m_poll->schedule([this] { processTimerEvent(); }, m_pollingPeriod);
  return true;
}

bool ilbeth24::start() {
  m_poll->start();
  return true;
}

bool ilbeth24::stop() {
  m_poll->stop();
  return true;
}

void ilbeth24::beginStop() { m_poll->beginStop(); }

bool ilbeth24::connectLocked() {
  const bool up = m_link->connect();
  m_connected = up;
  if (!up) m_source->lost("Modbus Not Connected: " + m_link->describe());
  return up;
}

// A connection alone is not an answer: the station is back only once a
// whole cycle of reads has come through. The values of that cycle are held
// until then, so that each register leaves the loss's alarm with its own
// value, in one event.
void ilbeth24::processTimerEvent() {
  // The server's stop ends the poll before its next call.
  if (m_poll->stopping()) return;
  if (!m_connected) {
    bool up;
    {
      std::lock_guard<SynchronizationLock> guard(m_link->lock());
      up = connectLocked();
    }
    if (!up) {
      m_poll->pause(kReconnectPauseMs);
      return;
    }
  }
  const bool wasLost = m_source->isLost();
  std::vector<std::pair<const registerdef*, int>> held;
  for (const registerdef& r : kRegisters) {
    if (m_poll->stopping()) return;
    int value = 0;
    {
      // Read and shown under the link's lock: a write that loses the link
      // meanwhile ends the cycle, and no value read before it is shown after
      // its loss (a second event of the loss).
      std::lock_guard<SynchronizationLock> guard(m_link->lock());
      // A station whose connection failed is not asked the others this
      // cycle, nor asked on the connection a write found failed.
      if (!m_connected) return;
      const readoutcome outcome = readRegister(r, value);
      if (outcome == readoutcome::linkFailed) return;
      if (outcome != readoutcome::value) continue;
      if (!wasLost) {
        publish(r, value);
        continue;
      }
    }
    held.emplace_back(&r, value);
  }
  if (wasLost) {
    m_source->answered();
    for (const auto& h : held) publish(*h.first, h.second);
  }
  if (m_poll->stopping()) return;
  writeOutputs();
}

// Caller holds the link's lock. Modbus/TCP orders nothing across
// connections: a poll's read on the new connection may be served before the
// unanswered write on the old one. So the word is settled only when two
// polls running read the same word; until then nothing is written.
void ilbeth24::settleOutputs(bool read, int value) {
  if (!m_outputsUnsure) return;
  const std::string what = m_source->name() + " register 2 (int_out_digital_outputs)";
  if (read) {
    if (m_unsureRead != value) {
      m_unsureRead = value;
      return;
    }
    m_outputsUnsure = false;
    m_unsureRead = -1;
    m_outputWord = static_cast<uint16_t>(value);
    logMessage(what + " holds " + std::to_string(value) +
               " after a write that may have applied: kept");
  } else {
    m_outputsUnsure = false;
    m_unsureRead = -1;
    logMessage(what + " cannot be read after a write that may have applied: the previous word " +
               std::to_string(m_outputWord.load()) + " is written back");
  }
}

void ilbeth24::writeOutputs() {
  std::lock_guard<SynchronizationLock> guard(m_link->lock());
  // Unsure: a write that may have applied is not settled yet (settleOutputs).
  if (!m_connected || m_outputsUnsure) return;
  const uint16_t word = m_outputWord.load();
  const std::string what = m_source->name() + " register 2 (int_out_digital_outputs)";
  if (m_link->writeRegister(kOutputRegister, word) >= 0) {
    if (m_periodicRefused) logMessage(what + " takes the periodic write again");
    m_periodicRefused = false;
    return;
  }
  const int error = m_link->error();
  if (modbuslink::isException(error)) {
    // The station answered: it keeps its outputs; one line until it takes
    // them again.
    if (!m_periodicRefused)
      logMessage(what + " refuses the periodic write of " + std::to_string(word) + ": " +
                 m_link->describe());
    m_periodicRefused = true;
    return;
  }
  m_connected = false;
  m_source->lost("Unable to write int_out_digital_outputs: " + m_link->describe());
}

void ilbeth24::publish(const registerdef& r, int value) {
  m_source->fresh(*m_wireMap[r.wire], registerName(r), propertyOf(value));
}

ilbeth24::readoutcome ilbeth24::readRegister(const registerdef& r, int& value) {
  uint16_t word = 0;
  if (m_link->readRegisters(r.address, 1, &word) >= 0) {
    value = word;
    // Under the lock, so that a write of the outputs comes before or after
    // the read, never in between.
    if (r.address == kOutputRegister && m_connected) settleOutputs(true, value);
    return readoutcome::value;
  }
  const int error = m_link->error();
  if (r.address == kOutputRegister && m_connected && modbuslink::isException(error))
    settleOutputs(false, 0);
  const std::string why =
      "Unable to read parameter - " + std::string(r.wire) + ": " + m_link->describe();
  if (modbuslink::isException(error)) {
    // The station answered, refusing this register alone: the others go on.
    m_source->fault(*m_wireMap[r.wire], registerName(r), why);
    return readoutcome::refused;
  }
  // No answer, or not the answer to this read: the connection failed. The
  // loss is recorded before the lock is given up, so that a write waiting
  // for it finds the link lost and is not sent.
  m_connected = false;
  m_source->lost(why);
  // Failed without the system saying why: made again at once.
  if (error == 0 && !m_poll->stopping()) m_connected = m_link->connect();
  return readoutcome::linkFailed;
}

void ilbeth24::serviceSetConst(const channels::channel& c) {
  if (m_owner == nullptr) return;
  m_owner->writeProcedure(c);
}

void ilbeth24::writeProcedure(const channels::channel& c) {
  const std::string wire = c.wireName();
  std::lock_guard<SynchronizationLock> guard(m_link->lock());
  std::string status;
  int result = 1;
  const registerdef* r = findRegister(wire);
  if (r != nullptr && r->written && m_source->isLost()) {
    // Not attempted, and not kept for the poll to apply later: nothing
    // waits behind a lost link.
    status = m_source->refusal();
    refuseWrite(status);
  } else if (r != nullptr && r->written) {
    const int32_t v = c.setPoint().intValue();
    const bool accepted = (v >= r->low && v <= r->high) || (r->zeroToo && v == 0);
    if (!accepted) {
      refuseWrite(r->refusal);
      status += r->refusal;
    } else {
      result = m_link->writeRegister(r->address, static_cast<uint16_t>(v));
      // The poll rewrites the last word the station took, never one it
      // refused: a refused output stays refused. One it may have applied
      // (sent, and no answer: a time-out, a reset, a close) is settled by
      // the reads of the outputs (see settleOutputs), or by a later write
      // the station answers; one that found the connection closed before it
      // went is not, and the word before is written to the station that
      // restarted.
      if (r->address == kOutputRegister && result >= 0) {
        m_outputWord = static_cast<uint16_t>(v);
        m_outputsUnsure = false;
      }
      if (r->address == kOutputRegister && result < 0 && m_link->mayHaveApplied()) {
        m_outputsUnsure = true;
        m_unsureRead = -1;
      }
      // Its clients are shown the word written: what the station holds
      // after it follows, if it is another.
      if (result >= 0) m_source->wrote(*m_wireMap[r->wire], c.setPoint());
    }
  } else {
    refuseWrite("[ILBETH24] serviceset error!!!" + wire);
  }
  if (result == -1) {
    const int error = m_link->error();
    const std::string refusal =
        "[ILBETH24] error-" + m_address + "-" + wire + "-" + m_link->describe();
    if (modbuslink::isException(error)) {
      // The station answered: it did not take it.
      refuseWrite(refusal);
      status += m_link->errorText();
    } else {
      // No answer, or not the answer to this write: it went out and may
      // still be applied. The connection failed, and the poll makes a new
      // one; the loss is recorded before the lock is given up.
      refuseWrite(modbussource::unanswered(refusal));
      status += modbussource::unanswered(m_link->errorText());
      m_connected = false;
      m_source->lost("Unable to write " + wire + ": " + m_link->describe());
    }
  } else if (status.empty()) {
    status = "success";
  }
  m_source->status(status);
}

}  // namespace interpreter_X5
