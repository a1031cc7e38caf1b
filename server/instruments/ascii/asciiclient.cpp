#include "instruments/ascii/asciiclient.h"

#include <cerrno>
#include <mutex>

#include "core/interpreterlog.h"
#include "core/util.h"
#include "osi/osiSocket.h"

namespace interpreter_X5 {

namespace {

const interpreterdevice::kindregistration s_asciiclientKind(
    "asciiclient", [](channels::channelTable&, const std::string& name, const XMLNode& node) {
      return idevicelist{asciiclient::createasciiclient(name, node)};
    });

const char* const kMessage = "string_out_message";
const char* const kResponse = "string_in_response";
const char* const kStatus = "int_in_status";
const char* const kErrorDescription = "string_in_error_description";

const int kStatusGood = 2;
const int kStatusFailed = 1;

[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
  logException("Error creating asciiclient : " + name + " : " + reason);
}

long msLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<long>(left.count());
}

}  // namespace

ideviceptr asciiclient::createasciiclient(const std::string& name, const XMLNode& node) {
  const char* proto = node.getAttribute("proto");
  const char* ip = node.getAttribute("ip");
  const char* portText = node.getAttribute("port");
  const unsigned int port = util::getAttribute<unsigned int>(node, "port", 0u);
  const unsigned int timeout = util::getAttribute<unsigned int>(node, "timeout", kDefaultTimeout);
  const unsigned int buffersize =
      util::getAttribute<unsigned int>(node, "buffersize", kDefaultBufferSize);
  // Written with \r and \n as the description cannot hold them plainly.
  const std::string lineEnd = util::getAttribute<std::string>(node, "lineend", "\r\n");

  if (proto == nullptr) refuse(name, "proto attribute not defined");
  const std::string protocol(proto);
  if (protocol != "tcp" && protocol != "udp")
    refuse(name, "proto attribute out of range (tcp or udp)");
  if (ip == nullptr) refuse(name, "ip attribute not defined");
  if (portText == nullptr) refuse(name, "port attribute not defined");
  if (port == 0 || port > 65535) refuse(name, "port attribute out of range (1-65535) ");

  return std::make_shared<asciiclient>(name, ip, static_cast<unsigned short>(port), buffersize,
                                       timeout, protocol == "tcp", lineEnd);
}

asciiclient::asciiclient(const std::string& name, const std::string& ip, unsigned short port,
                         unsigned int buffersize, unsigned int timeout, bool tcp,
                         const std::string& lineEnd)
    : interpreterdevice(name, ASCIICLIENT),
      m_peer(ip + ":" + std::to_string(port)),
      m_timeout(timeout),
      m_tcp(tcp),
      m_lineEnd(lineEnd),
      m_source(new sourcestate("[asciiclient] " + name + " " + m_peer, *this)) {
  // Its writes wait on the peer: a lane of its own, so a silent peer holds
  // up only its own writes.
  setWriteLane(this);
  const int size = static_cast<int>(buffersize);
  const int waitMs = static_cast<int>(timeout);
  if (tcp)
    m_socket = std::make_shared<TCPSocket>(ip.c_str(), port, size, waitMs);
  else
    m_socket = std::make_shared<UDPSocket>(ip.c_str(), port, size, waitMs);
  m_wireMap[kMessage] = std::make_shared<asciiclient>(KEL_ChannelString, KEL_ChannelOut, this);
  m_wireMap[kResponse] = std::make_shared<asciiclient>(KEL_ChannelString, KEL_ChannelIn, this);
  m_wireMap[kStatus] = std::make_shared<asciiclient>(KEL_ChannelInteger, KEL_ChannelIn, this);
  m_wireMap[kErrorDescription] =
      std::make_shared<asciiclient>(KEL_ChannelString, KEL_ChannelIn, this);
  // The last answer and the status stay in error until an answer replaces
  // them; the status and its text leave it with their new values.
  m_source->keepUntilFresh(*m_wireMap[kResponse]);
  m_source->keepUntilFresh(*m_wireMap[kStatus]);
  m_source->keepUntilFresh(*m_wireMap[kErrorDescription]);
}

asciiclient::asciiclient(KELChannelDataType type, KELChannelDataDirection direction,
                         asciiclient* owner)
    : interpreterdevice(type, direction, ASCIICLIENT), m_owner(owner) {}

asciiclient::~asciiclient() = default;

void asciiclient::publish(const std::string& wireName, const std::string& value) {
  m_wireMap[wireName]->updateChannels(value);
}

void asciiclient::setProbed(const std::string& user) {
  m_probed = true;
  m_source->rename(m_source->name() + " with " + user);
}

void asciiclient::showStatus(bool good, const std::string& reason) {
  const bool alarm = !reason.empty();
  const int status = good ? kStatusGood : kStatusFailed;
  if (status != m_shownStatus || alarm != m_shownAlarm) {
    VantorDDS::PropertyValue value;
    value.intValue(status);
    m_wireMap[kStatus]->updateChannels(value, alarm, reason);
    m_shownStatus = status;
  }
  // The text has nothing to say before a first failure.
  const std::string text = good ? std::string() : std::string("Communication error");
  if ((m_textShown || !good) && (!m_textShown || text != m_shownText || alarm != m_shownAlarm)) {
    VantorDDS::PropertyValue value;
    value.stringValue(text);
    m_wireMap[kErrorDescription]->updateChannels(value, alarm, reason);
    m_textShown = true;
    m_shownText = text;
  }
  m_shownAlarm = alarm;
}

void asciiclient::reportFailure(bool unanswered, const std::string& why) {
  std::lock_guard<std::mutex> guard(m_statusLock);
  const bool wasLost = m_source->isLost();
  // The reason the loss gives the other channels (a loss keeps its first).
  const std::string reason = wasLost      ? m_source->reason()
                             : unanswered ? util::escapedControls(why)
                                          : std::string();
  showStatus(false, reason);
  if (unanswered) m_source->lost(why);
}

bool asciiclient::initialize() {
  {
    std::lock_guard<std::mutex> guard(m_statusLock);
    showStatus(true, std::string());
  }
  publish(kResponse, std::string("OSTRO : asciiclient::initialize()"));
  return true;
}

bool asciiclient::start() {
  std::string why;
  bool up;
  {
    std::lock_guard<SynchronizationLock> guard(m_lock);
    m_stopped = false;
    up = connect(why);
  }
  if (!up) reportFailure(true, why);
  return true;
}

bool asciiclient::stop() {
  std::lock_guard<SynchronizationLock> guard(m_lock);
  m_stopped = true;
  closeConnection();
  return true;
}

std::string asciiclient::failure(const char* call) const {
  return std::string(call) + " " + m_peer + ": " + devctl::osi::errorText(m_socket->GetLastError());
}

void asciiclient::closeConnection() {
  m_socket->Close();
  m_open = false;
  m_buffer.clear();
  m_skipLine = false;
  m_owed = 0;
}

bool asciiclient::connect(std::string& why) {
  closeConnection();
  m_open = m_socket->Open();
  if (m_open) return true;
  why = failure("cannot connect to");
  m_nextConnect = clock::now() + std::chrono::milliseconds(kReconnectPaceMs);
  return false;
}

bool asciiclient::takeLine(std::string& line) {
  for (;;) {
    if (m_lineEnd.empty()) {
      if (m_buffer.empty()) return false;
      line.swap(m_buffer);
      m_buffer.clear();
      return true;
    }
    const size_t end = m_buffer.find(m_lineEnd);
    if (end == std::string::npos) {
      if (m_buffer.size() < kAnswerCapacity) return false;
      // A line longer than an answer holds: its start is the answer, the
      // rest up to its line end belongs to no later exchange.
      const bool skipped = m_skipLine;
      line = m_buffer.substr(0, kAnswerCapacity);
      // Keep a line end cut in two by the cut.
      m_buffer.erase(0, m_buffer.size() - (m_lineEnd.size() - 1));
      m_skipLine = true;
      if (skipped) continue;
      return true;
    }
    line = m_buffer.substr(0, end + m_lineEnd.size());
    m_buffer.erase(0, end + m_lineEnd.size());
    if (m_skipLine) {
      m_skipLine = false;
      continue;
    }
    if (line.size() > kAnswerCapacity) line.resize(kAnswerCapacity);
    return true;
  }
}

bool asciiclient::readLine(clock::time_point deadline, std::string& line, std::string& why) {
  unsigned char chunk[kAnswerCapacity + 1];
  const int timeout = m_socket->GetTimeout();
  for (;;) {
    while (takeLine(line)) {
      if (m_owed == 0) return true;
      --m_owed;  // the answer of an exchange given up
    }
    // The socket waits as long as its time-out says: what is left of ours.
    m_socket->SetTimeout(static_cast<int>(msLeft(deadline)));
    const int n = m_socket->Receive(chunk, sizeof chunk);
    m_socket->SetTimeout(timeout);
    if (n > 0) {
      if (!m_tcp) {
        // A datagram is an answer; one that came late was dropped before
        // this exchange was sent.
        line.assign(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
        if (line.size() > kAnswerCapacity) line.resize(kAnswerCapacity);
        return true;
      }
      m_buffer.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
      continue;
    }
    if (n == 0 && m_tcp) {
      why = "connection closed by " + m_peer;
      closeConnection();
      return false;
    }
    const int error = m_socket->GetLastError();
    if (error == ETIMEDOUT || error == EAGAIN || !m_tcp) {
      why.clear();  // nothing (more) came in time
      return false;
    }
    why = failure("receive from");
    closeConnection();
    return false;
  }
}

bool asciiclient::collectOwed(bool& returned, std::string& why) {
  const bool owed = m_owed != 0;
  std::string line;
  // Lines past the owed ones answer nothing anybody asked: they go too.
  while (readLine(clock::now(), line, why)) {
  }
  if (!m_open) return false;
  // Nothing is awaited: a piece of a line is no answer to what comes next.
  if (m_owed == 0) m_buffer.clear();
  returned = owed && m_owed == 0;
  return true;
}

asciiclient::outcome asciiclient::exchangeLocked(const std::string& text, bool probe,
                                                 std::string& answer, std::string& why,
                                                 bool& sent) {
  if (m_stopped) {
    why = "the link is stopped";
    return outcome::refused;
  }
  // What arrived since the last exchange: owed answers, or what nobody
  // asked for.
  bool returned = false;
  if (m_open && !collectOwed(returned, why)) return outcome::unanswered;
  // Answers that came late show the peer alive: its next command is sent
  // (and the link is back only if that one is answered in time).
  const bool lost = m_source->isLost() && !returned;
  const std::string reason = "link lost (" + m_source->reason() + ")";
  if (!probe && lost) {
    why = reason + ": not sent";
    return outcome::refused;
  }
  if (m_open && m_owed != 0) {
    if (clock::now() - m_owedSince < std::chrono::milliseconds(kOwedGiveUpMs)) {
      why = reason + ": the answer to an earlier command is still awaited; not sent";
      return outcome::refused;
    }
    closeConnection();
  }
  if (!m_open) {
    if (clock::now() < m_nextConnect) {
      why = reason + ": not sent";
      return outcome::refused;
    }
    if (!connect(why)) return outcome::unanswered;
  }
  if (m_socket->Send(reinterpret_cast<const unsigned char*>(text.data()),
                     static_cast<unsigned int>(text.size())) < 0) {
    why = failure("send to");
    closeConnection();
    return outcome::unanswered;
  }
  sent = true;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(m_timeout);
  if (readLine(deadline, answer, why)) return outcome::answered;
  if (!m_open) return outcome::unanswered;
  why = "no answer to \"" + util::escapedControls(text) + "\" within " + std::to_string(m_timeout) +
        " ms";
  // Nothing sent, nothing owed.
  if (m_tcp && !text.empty() && m_owed++ == 0) m_owedSince = clock::now();
  return outcome::unanswered;
}

bool asciiclient::exchange(const std::string& text, bool probe, std::string& answer,
                           std::string& why, bool* sent) {
  outcome result;
  bool went = false;
  {
    std::lock_guard<SynchronizationLock> guard(m_lock);
    result = exchangeLocked(text, probe, answer, why, went);
  }
  if (sent != nullptr) *sent = went;
  // Owed answers that came late bring nothing back: the link is back only
  // when an answer comes in time. A peer that always answers just too late
  // stays lost, with one line, rather than coming back with each late
  // answer and being lost again with the next exchange.
  if (result == outcome::answered) {
    // The answer, the status and its text leave the loss's error with their
    // values, one event each; the status channels post only a change.
    std::lock_guard<std::mutex> guard(m_statusLock);
    m_source->answered();
    VantorDDS::PropertyValue text;
    text.stringValue(answer);
    m_source->publish(*m_wireMap[kResponse], text);
    showStatus(true, std::string());
    return true;
  }
  reportFailure(result == outcome::unanswered, why);
  return false;
}

void asciiclient::serviceSetConst(const channels::channel& c) {
  const std::string wireName = c.wireName();
  if (wireName != kMessage || m_owner == nullptr) {
    logMessage("Error - serviceSet from wire : " + wireName + " is not supported");
    return;
  }
  const VantorDDS::PropertyValue setPoint = c.setPoint();
  // A write without a text has nothing to send; an empty text is still an
  // exchange (nothing sent, one answer awaited).
  if (setPoint._d() != VantorDDS::kind::String) return;
  std::string answer, why;
  bool sent = false;
  if (!m_owner->exchange(setPoint.stringValue(), !m_owner->m_probed.load(), answer, why, &sent))
    refuseWrite(sent ? why + "; the device may still apply it" : why);
}

}  // namespace interpreter_X5
