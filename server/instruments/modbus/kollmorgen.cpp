#include "instruments/modbus/kollmorgen.h"

#include <modbus/modbus.h>

#include <utility>
#include <vector>

#include "core/interpreterlog.h"
#include "core/util.h"
#include "instruments/modbus/kollmorgenerrors.h"

namespace interpreter_X5 {

namespace {

const interpreterdevice::kindregistration s_kollmorgenKind("kollmorgen", [](channels::channelTable&,
                                                                            const std::string& name,
                                                                            const XMLNode& node) {
  return idevicelist{kollmorgen::createkollmorgen(name, node)};
});

const long kParameterPauseMs = 2;
const long kReconnectPauseMs = 5000;
const int kFaultCount = 10;
const int kFaultAddress = 954;
const int kErrorIndexRegister = 4354;
const int kErrorPairBase = 4353;
const int kAcknowledgeRegister = 1758;
// readFaultList's result when the server's stop ended it.
const int kStoppedRead = -2;

std::string parameterName(const kollmorgenmap::parameter& p) {
  return "register " + std::to_string(p.readAddress) + " (" + p.wire + ")";
}

// Why a value scaled with parameters of the drive cannot be formed.
std::string scaleText(kollmorgenmap::decoding d) {
  const bool feedback =
      d == kollmorgenmap::decoding::feedback64 || d == kollmorgenmap::decoding::capture64;
  return feedback ? "scale unknown: FB2.PIN and FB2.POUT not read, or 0"
                  : "scale unknown: UNIT.PIN and UNIT.POUT not read, or 0";
}

}  // namespace

ideviceptr kollmorgen::createkollmorgen(const std::string& name, const XMLNode& node) {
  const char* ip = node.getAttribute("ip");
  if (ip == nullptr)
    logException("Error creating KollMorgen : " + name + " : ip attribute not defined");
  const int period = util::getRequiredAttribute<int>(node, "pollingPeriod");
  return std::make_shared<kollmorgen>(name, ip, static_cast<unsigned int>(period));
}

kollmorgen::kollmorgen(const std::string& name, const char* ip, unsigned int pollingPeriod)
    : interpreterdevice(name, KOLLMORGEN),
      m_address(ip),
      m_pollingPeriod(pollingPeriod),
      m_link(new modbuslink(ip)),
      m_poll(new modbuspoll),
      m_status(std::make_shared<kollmorgen>(KEL_ChannelString, KEL_ChannelIn, this)),
      m_source(new modbussource("[KOLLMORGEN] " + std::string(ip), *this, *m_status)) {
  // Its writes wait on the peer: a lane of its own, so a silent peer holds
  // up only its own writes.
  setWriteLane(this);
  for (const kollmorgenmap::parameter& p : kollmorgenmap::table()) {
    const std::string wire = p.wire;
    auto sub = std::make_shared<kollmorgen>(wireTypeFromName(wire, name),
                                            wireDirectionFromName(wire, name), this);
    if (wire == "analog[10]_in_DRV_FAULTS") sub->setArraySize(10);
    if (wire == "analog[3]_in_DRV_WARNINGS") sub->setArraySize(3);
    m_wireMap[wire] = sub;
  }
  m_wireMap["string_in_modbus_status"] = m_status;
}

kollmorgen::kollmorgen(KELChannelDataType type, KELChannelDataDirection direction,
                       kollmorgen* owner)
    : interpreterdevice(type, direction, KOLLMORGEN), m_owner(owner) {}

// The poll uses this object: it ends before the link goes.
kollmorgen::~kollmorgen() { m_poll.reset(); }

kollmorgenmap::scales kollmorgen::scaleParameters() const {
  std::lock_guard<SynchronizationLock> guard(m_link->lock());
  return m_scales;
}

bool kollmorgen::initialize() {
  // The polled parameters' values are the drive's: none until a poll reads
  // them, and after a loss each leaves its error with its own next value.
  for (const kollmorgenmap::parameter& p : kollmorgenmap::table())
    if (p.polled) {
      m_wireMap[p.wire]->awaitSource();
      m_source->keepUntilFresh(*m_wireMap[p.wire]);
    }
  {
    std::lock_guard<SynchronizationLock> guard(m_link->lock());
    if (connectLocked()) m_source->status("connected");
  }
  m_poll->schedule([this] { processTimerEvent(); }, m_pollingPeriod);
  return true;
}

bool kollmorgen::start() {
  m_poll->start();
  return true;
}

bool kollmorgen::stop() {
  m_poll->stop();
  return true;
}

void kollmorgen::beginStop() { m_poll->beginStop(); }

bool kollmorgen::connectLocked() {
  const bool up = m_link->connect();
  m_connected = up;
  if (!up) m_source->lost("Modbus Not Connected: " + m_link->describe());
  return up;
}

// A connection alone is not an answer: the drive is back only once a whole
// round of reads has come through. The values of that round are held until
// then, so that each parameter leaves the loss's alarm with its own value,
// in one event.
void kollmorgen::processTimerEvent() {
  // The server's stop ends the poll before its next call.
  if (m_poll->stopping()) return;
  if (!m_connected) {
    bool up;
    {
      std::lock_guard<SynchronizationLock> guard(m_link->lock());
      up = connectLocked();
    }
    if (!up) m_poll->pause(kReconnectPauseMs);
    return;
  }
  const bool wasLost = m_source->isLost();
  std::vector<std::pair<const kollmorgenmap::parameter*, VantorDDS::PropertyValue>> held;
  for (const kollmorgenmap::parameter* p : kollmorgenmap::pollOrder()) {
    VantorDDS::PropertyValue v;
    // Out of a loss, held; else shown at once, under the link's lock.
    const readoutcome outcome = readParameter(*p, v, !wasLost);
    // A drive whose connection failed is not asked the others this round.
    if (outcome == readoutcome::linkFailed || outcome == readoutcome::stopped) return;
    if (outcome == readoutcome::value && wasLost) held.emplace_back(p, v);
    if (!m_poll->pause(kParameterPauseMs)) return;
  }
  if (wasLost) {
    m_source->answered();
    for (const auto& h : held) publish(*h.first, h.second);
  }
  m_poll->pause(kParameterPauseMs);
}

// Caller holds the lock. The codes up to the first 0, zeros after it.
int kollmorgen::readFaultList(VantorDDS::PropertyValue& out) {
  VantorDDS::FloatSeq faults;
  faults.length(kFaultCount);
  bool ended = false;
  int result = 0;
  for (int i = 0; i < kFaultCount; ++i) {
    if (ended) {
      faults[i] = 0.0f;
      continue;
    }
    uint16_t r[2] = {0, 0};
    result = m_link->readRegisters(kFaultAddress + 2 * i, 2, r);
    if (result < 0) return result;  // an incomplete list is not published
    faults[i] = static_cast<float>(r[1]);
    if (!m_poll->pause(kParameterPauseMs)) return kStoppedRead;
    ended = r[1] == 0;
  }
  out.floatValueSeq(faults);
  return result;
}

void kollmorgen::publish(const kollmorgenmap::parameter& p, const VantorDDS::PropertyValue& v) {
  m_source->fresh(*m_wireMap[p.wire], parameterName(p), v);
}

kollmorgen::readoutcome kollmorgen::readParameter(const kollmorgenmap::parameter& p,
                                                  VantorDDS::PropertyValue& out, bool show) {
  wire& published = *m_wireMap[p.wire];
  std::lock_guard<SynchronizationLock> guard(m_link->lock());
  // A write found the connection failed: nothing more is asked on it, and
  // the loss it recorded is its one event.
  if (!m_connected) return readoutcome::linkFailed;
  int result;
  std::string unscaled;
  if (p.decode == kollmorgenmap::decoding::faultList) {
    result = readFaultList(out);
    if (result == kStoppedRead) return readoutcome::stopped;
  } else {
    uint16_t r[4] = {0, 0, 0, 0};
    result = m_link->readRegisters(p.readAddress, p.readCount, r);
    kollmorgenmap::value v;
    if (result >= 0) {
      if (!kollmorgenmap::decode(p, r, m_scales, v)) {
        unscaled = scaleText(p.decode);
      } else if (v.type == KEL_ChannelAnalog) {
        out = propertyOf(v.f);
      } else if (v.type == KEL_ChannelInteger) {
        out = propertyOf(static_cast<int>(v.i));
      } else if (v.type == KEL_ChannelDigital) {
        out = propertyOf(v.b);
      }
    }
    // A scale register the drive did not give leaves its scale unknown: the
    // values scaled with it are in error until it is read again, never shown
    // with a scale that may be stale.
    setScale(p.role, result >= 0 ? v.i : 0);
  }
  if (result >= 0) {
    if (unscaled.empty()) {
      // Shown before the lock is given up: a write that loses the link next
      // finds no value read before its loss still to be shown after it.
      if (show) publish(p, out);
      return readoutcome::value;
    }
    m_source->fault(published, parameterName(p), unscaled);
    return readoutcome::refused;
  }
  const int error = m_link->error();
  const std::string why =
      "Unable to read parameter - " + std::string(p.wire) + ": " + m_link->describe();
  if (modbuslink::isException(error)) {
    // The drive answered, refusing this parameter alone: the others go on.
    m_source->fault(published, parameterName(p), why);
    return readoutcome::refused;
  }
  // No answer, or not the answer to this read: the connection failed. The
  // loss is recorded before the lock is given up, so that a write waiting
  // for it finds the link lost and is not sent.
  linkLostLocked(why);
  // Failed without the system saying why: made again at once.
  if (error == 0 && !m_poll->stopping()) m_connected = m_link->connect();
  return readoutcome::linkFailed;
}

void kollmorgen::linkLostLocked(const std::string& why) {
  m_connected = false;
  m_source->lost(why);
}

void kollmorgen::setScale(kollmorgenmap::scalerole role, int32_t value) {
  switch (role) {
    case kollmorgenmap::scalerole::unitNumerator:
      m_scales.unitNumerator = value;
      break;
    case kollmorgenmap::scalerole::unitDenominator:
      m_scales.unitDenominator = value;
      break;
    case kollmorgenmap::scalerole::feedbackNumerator:
      m_scales.feedbackNumerator = value;
      break;
    case kollmorgenmap::scalerole::feedbackDenominator:
      m_scales.feedbackDenominator = value;
      break;
    case kollmorgenmap::scalerole::none:
      break;
  }
}

void kollmorgen::publish(const std::string& wire, const std::string& text) {
  if (wire == "string_in_modbus_status")
    m_source->status(text);
  else
    m_wireMap[wire]->updateChannels(text);
}

void kollmorgen::serviceSetConst(const channels::channel& c) {
  if (m_owner == nullptr) return;
  m_owner->writeProcedure(c);
}

void kollmorgen::writeProcedure(const channels::channel& c) {
  const std::string wire = c.wireName();
  std::lock_guard<SynchronizationLock> guard(m_link->lock());
  std::string status;
  int result = 1;
  const kollmorgenmap::parameter* p = kollmorgenmap::find(wire);
  if (p != nullptr && p->written && m_source->isLost()) {
    // Not attempted: nothing of it reaches the drive later.
    const std::string refusal = m_source->refusal();
    refuseWrite(refusal);
    publish("string_in_modbus_status", refusal);
    return;
  }
  if (p != nullptr && p->written) {
    const VantorDDS::PropertyValue setPoint = c.setPoint();
    int32_t i = 0;
    bool b = false;
    float f = 0.0f;
    // The set point is read with the accessor of the parameter's kind; the
    // stop command writes 1 whatever was written.
    const KELChannelDataType type = wireTypeFromName(wire, name());
    if (p->encode == kollmorgenmap::encoding::always1) {
    } else if (type == KEL_ChannelInteger) {
      i = setPoint.intValue();
    } else if (type == KEL_ChannelDigital) {
      b = setPoint.booleanValue();
    } else {
      f = setPoint.floatValue();
    }
    std::vector<uint16_t> registers;
    int address = 0;
    const std::string refusal = kollmorgenmap::encode(*p, i, b, f, m_scales, registers, address);
    if (!refusal.empty()) {
      refuseWrite(refusal);
      status += refusal;
    } else {
      result =
          m_link->writeRegisters(address, static_cast<int>(registers.size()), registers.data());
      // Its clients are shown the value written: what the drive holds after
      // it follows, if it is another.
      if (result >= 0) m_source->wrote(*m_wireMap[wire], setPoint);
    }
  } else {
    refuseWrite("[KOLLMORGEN] serviceset error!!! " + wire);
  }

  if (result == -1) {
    const int error = m_link->error();
    const std::string refusal =
        "[KOLLMORGEN] error-" + m_address + "-" + wire + "-" + m_link->describe();
    if (!modbuslink::isException(error)) {
      // No answer, or not the answer to this write: it went out and may
      // still be applied. The connection failed, and the poll makes a new
      // one; the loss is recorded before the lock is given up, and nothing
      // more is asked of the drive now.
      refuseWrite(modbussource::unanswered(refusal));
      linkLostLocked("Unable to write " + wire + ": " + m_link->describe());
      publish("string_in_modbus_status", modbussource::unanswered(m_link->errorText()));
      return;
    }
    // The drive answered: it did not take it.
    refuseWrite(refusal);
    status += m_link->errorText();
  } else if (status.empty()) {
    status = "success";
  }
  publish("string_in_modbus_status", status);

  // The drive's last command error, then its acknowledgement. Either left
  // unanswered leaves the connection out of step, its late answer to be
  // taken for the next request's: the loss is recorded now, as a write's
  // is, so that nothing more goes out on it. The client's write was taken.
  const auto connectionFailed = [&](const std::string& what) {
    if (modbuslink::isException(m_link->error())) return false;
    linkLostLocked("Unable to " + what + " after " + wire + ": " + m_link->describe());
    return true;
  };
  std::string driveStatus = "success";
  bool failed = false;
  uint16_t index = 0;
  if (m_link->readRegisters(kErrorIndexRegister, 1, &index) < 0) {
    driveStatus = m_link->errorText();
    failed = connectionFailed("read the command error");
  } else if (index != 0) {
    uint16_t pair[2] = {0, 0};
    const int pairAddress = kErrorPairBase + 2 * index;
    if (pairAddress + 1 > 0xFFFF) {
      // An index from the drive that selects no register pair.
      driveStatus = modbuslink::errorText(EMBXILADD);
    } else if (m_link->readRegisters(pairAddress, 2, pair) < 0) {
      driveStatus = m_link->errorText();
      failed = connectionFailed("read the command error");
    } else {
      const int code = pair[1];
      const size_t at = wire.find("_out_");
      const std::string parameterName = at == std::string::npos ? wire : wire.substr(at + 5);
      std::string text;
      if (kollmorgenerrors::lookup(code, text))
        driveStatus = parameterName + ":" + std::to_string(code) + ":" + text;
      else
        driveStatus = "Unable to find key in unordered_map.";
      logMessage("KOLLMORGEN: error-" + m_address + "-" + wire + "-code:" + driveStatus);
    }
  }
  publish("string_in_kollmorgen_status", driveStatus);
  if (failed) return;

  const uint16_t acknowledge[2] = {0, 1};
  if (m_link->writeRegisters(kAcknowledgeRegister, 2, acknowledge) < 0)
    connectionFailed("acknowledge");
}

}  // namespace interpreter_X5
