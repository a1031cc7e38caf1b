#include "instruments/modbus/ilbeth24.h"

#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

const interpreterdevice::kindregistration s_ilbeth24Kind("ilbeth24", [](channels::channelTable&,
                                                                        const std::string& name,
                                                                        const XMLNode& node) {
  return idevicelist{ilbeth24::createilbeth24(name, node)};
});

const long kReconnectPauseMs = 5000;
const int kOutputRegister = 2;

// A client value's check: accepted when low <= v <= high, or v is zero where
// zeroToo says so.
struct registerdef {
  const char* wire;
  int address;
  bool written;
  int32_t low;
  int32_t high;
  bool zeroToo;
  const char* refusal;
};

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
  // The registers' values are the station's: none until a poll reads them.
  for (const registerdef& r : kRegisters) m_wireMap[r.wire]->awaitSource();
  m_outputWord = 0;
  const bool up = m_link->lockedConnect();
  m_connected = up;
  if (up)
    m_status->updateChannels(std::string("connected"));
  else
    m_source->lost("Modbus Not Connected: " + modbuslink::describe(m_link->error()));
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

// A connection alone is not an answer: the station is back only once a
// whole cycle of reads has come through.
void ilbeth24::processTimerEvent() {
  if (!m_connected) {
    const bool up = m_link->lockedConnect();
    m_connected = up;
    if (!up) {
      m_source->lost("Modbus Not Connected: " + modbuslink::describe(m_link->error()));
      m_poll->pause(kReconnectPauseMs);
    }
  }
  if (m_connected) {
    bool answered = true;
    for (const registerdef& r : kRegisters) {
      // A station whose connection failed is not asked the others this cycle.
      if (!readParameter(r.wire)) {
        answered = false;
        break;
      }
    }
    if (answered) m_source->answered();
  }
  if (!m_connected) return;
  std::lock_guard<SynchronizationLock> guard(m_link->lock());
  m_link->writeRegister(kOutputRegister, m_outputWord.load());
}

bool ilbeth24::readParameter(const std::string& name) {
  const registerdef* r = findRegister(name);
  if (r == nullptr) {
    logMessage("Unknown parameter in readParameter()");
    return true;
  }
  int result;
  int error = 0;
  wire& published = *m_wireMap[name];
  {
    std::lock_guard<SynchronizationLock> guard(m_link->lock());
    uint16_t value = 0;
    result = m_link->readRegisters(r->address, 1, &value);
    if (result >= 0)
      published.updateChannels(static_cast<int>(value));
    else
      error = m_link->error();
  }
  const std::string what = "register " + std::to_string(r->address) + " (" + name + ")";
  if (result >= 0) {
    m_source->cleared(published, what);
    return true;
  }
  std::string why;
  if (modbuslink::isException(error)) {
    // The station answered, refusing this register alone: the others go on.
    m_link->readFailed(error, "Unable to read parameter - " + name, why);
    m_source->fault(published, what, why);
    return true;
  }
  m_connected = false;
  m_connected = m_link->readFailed(error, "Unable to read parameter - " + name, why);
  m_source->lost(why);
  return false;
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
      // refused or may not have had: a refused output stays refused.
      if (r->address == kOutputRegister && result >= 0) m_outputWord = static_cast<uint16_t>(v);
    }
  } else {
    refuseWrite("[ILBETH24] serviceset error!!!" + wire);
  }
  if (result == -1) {
    const int error = m_link->error();
    const std::string text = m_link->errorText();
    refuseWrite("[ILBETH24] error-" + m_address + "-" + wire + "-" + modbuslink::describe(error));
    status += text;
    // No answer, or not the answer to this write: the connection failed, and
    // the poll makes a new one.
    if (!modbuslink::isException(error)) {
      m_connected = false;
      m_source->lost("Unable to write " + wire + ": " + modbuslink::describe(error));
    }
  } else if (status.empty()) {
    status = "success";
  }
  m_wireMap["string_in_modbus_status"]->updateChannels(status);
}

}  // namespace interpreter_X5
