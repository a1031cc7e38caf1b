#include "instruments/modbus/kollmorgen.h"

#include <modbus/modbus.h>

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
  // The polled parameters' values are the drive's: none until a poll reads them.
  for (const kollmorgenmap::parameter& p : kollmorgenmap::table())
    if (p.polled) m_wireMap[p.wire]->awaitSource();
  const bool up = m_link->lockedConnect();
  m_connected = up;
  if (up)
    m_status->updateChannels(std::string("connected"));
  else
    m_source->lost("Modbus Not Connected: " + modbuslink::describe(m_link->error()));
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

// A connection alone is not an answer: the drive is back only once a whole
// round of reads has come through.
void kollmorgen::processTimerEvent() {
  if (!m_connected) {
    const bool up = m_link->lockedConnect();
    m_connected = up;
    if (!up) {
      m_source->lost("Modbus Not Connected: " + modbuslink::describe(m_link->error()));
      m_poll->pause(kReconnectPauseMs);
    }
    return;
  }
  for (const kollmorgenmap::parameter* p : kollmorgenmap::pollOrder()) {
    // A drive whose connection failed is not asked the others this round.
    if (!readParameter(p->wire)) return;
    if (!m_poll->pause(kParameterPauseMs)) return;
  }
  m_source->answered();
  m_poll->pause(kParameterPauseMs);
}

// Caller holds the lock. The codes up to the first 0, zeros after it.
int kollmorgen::readFaultList(const std::string& name) {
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
    m_poll->pause(kParameterPauseMs);
    ended = r[1] == 0;
  }
  VantorDDS::PropertyValue v;
  v.floatValueSeq(faults);
  m_wireMap[name]->updateChannels(v);
  return result;
}

bool kollmorgen::readParameter(const std::string& name) {
  const kollmorgenmap::parameter* p = kollmorgenmap::find(name);
  if (p == nullptr || !p->polled) return true;
  int result;
  int error = 0;
  {
    std::lock_guard<SynchronizationLock> guard(m_link->lock());
    if (p->decode == kollmorgenmap::decoding::faultList) {
      result = readFaultList(name);
    } else {
      uint16_t r[4] = {0, 0, 0, 0};
      result = m_link->readRegisters(p->readAddress, p->readCount, r);
      kollmorgenmap::value v;
      if (result >= 0) {
        if (kollmorgenmap::decode(*p, r, m_scales, v)) {
          const std::shared_ptr<wire>& w = m_wireMap[name];
          if (v.type == KEL_ChannelAnalog)
            w->updateChannels(v.f);
          else if (v.type == KEL_ChannelInteger)
            w->updateChannels(static_cast<int>(v.i));
          else if (v.type == KEL_ChannelDigital)
            w->updateChannels(v.b);
        }
        switch (p->role) {
          case kollmorgenmap::scalerole::unitNumerator:
            m_scales.unitNumerator = v.i;
            break;
          case kollmorgenmap::scalerole::unitDenominator:
            m_scales.unitDenominator = v.i;
            break;
          case kollmorgenmap::scalerole::feedbackNumerator:
            m_scales.feedbackNumerator = v.i;
            break;
          case kollmorgenmap::scalerole::feedbackDenominator:
            m_scales.feedbackDenominator = v.i;
            break;
          case kollmorgenmap::scalerole::none:
            break;
        }
      }
    }
    if (result < 0) error = m_link->error();
  }
  wire& published = *m_wireMap[name];
  const std::string what = "register " + std::to_string(p->readAddress) + " (" + name + ")";
  if (result >= 0) {
    m_source->cleared(published, what);
    return true;
  }
  std::string why;
  if (modbuslink::isException(error)) {
    // The drive answered, refusing this parameter alone: the others go on.
    m_link->readFailed(error, "Unable to read parameter - " + name, why);
    m_source->fault(published, what, why);
    return true;
  }
  m_connected = false;
  m_connected = m_link->readFailed(error, "Unable to read parameter - " + name, why);
  m_source->lost(why);
  return false;
}

void kollmorgen::publish(const std::string& wire, const std::string& text) {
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
    }
  } else {
    refuseWrite("[KOLLMORGEN] serviceset error!!! " + wire);
  }

  if (result == -1) {
    const int error = m_link->error();
    const std::string text = m_link->errorText();
    refuseWrite("[KOLLMORGEN] error-" + m_address + "-" + wire + "-" + modbuslink::describe(error));
    status += text;
    if (!modbuslink::isException(error)) {
      // No answer, or not the answer to this write: the connection failed,
      // and the poll makes a new one. Nothing more is asked of it now.
      m_connected = false;
      m_source->lost("Unable to write " + wire + ": " + modbuslink::describe(error));
      publish("string_in_modbus_status", status);
      return;
    }
  } else if (status.empty()) {
    status = "success";
  }
  publish("string_in_modbus_status", status);

  // The drive's last command error.
  std::string driveStatus = "success";
  uint16_t index = 0;
  if (m_link->readRegisters(kErrorIndexRegister, 1, &index) < 0) {
    driveStatus = m_link->errorText();
  } else if (index != 0) {
    uint16_t pair[2] = {0, 0};
    const int pairAddress = kErrorPairBase + 2 * index;
    if (pairAddress + 1 > 0xFFFF) {
      // An index from the drive that selects no register pair.
      driveStatus = modbuslink::errorText(EMBXILADD);
    } else if (m_link->readRegisters(pairAddress, 2, pair) < 0) {
      driveStatus = m_link->errorText();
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

  const uint16_t acknowledge[2] = {0, 1};
  m_link->writeRegisters(kAcknowledgeRegister, 2, acknowledge);
}

}  // namespace interpreter_X5
