#include "instruments/ascii/asciiclient.h"

#include <mutex>

#include "core/interpreterlog.h"
#include "core/util.h"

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

}  // namespace

ideviceptr asciiclient::createasciiclient(const std::string& name, const XMLNode& node) {
  const char* proto = node.getAttribute("proto");
  const char* ip = node.getAttribute("ip");
  const char* portText = node.getAttribute("port");
  const unsigned int port = util::getAttribute<unsigned int>(node, "port", 0u);
  const unsigned int timeout = util::getAttribute<unsigned int>(node, "timeout", kDefaultTimeout);
  const unsigned int buffersize =
      util::getAttribute<unsigned int>(node, "buffersize", kDefaultBufferSize);

  if (proto == nullptr) refuse(name, "proto attribute not defined");
  const std::string protocol(proto);
  if (protocol != "tcp" && protocol != "udp")
    refuse(name, "proto attribute out of range (tcp or udp)");
  if (ip == nullptr) refuse(name, "ip attribute not defined");
  if (portText == nullptr) refuse(name, "port attribute not defined");
  if (port == 0 || port > 65535) refuse(name, "port attribute out of range (1-65535) ");

  return std::make_shared<asciiclient>(name, ip, static_cast<unsigned short>(port), buffersize,
                                       timeout, protocol == "tcp");
}

asciiclient::asciiclient(const std::string& name, const std::string& ip, unsigned short port,
                         unsigned int buffersize, unsigned int timeout, bool tcp)
    : interpreterdevice(name, ASCIICLIENT),
      m_peer(ip + ":" + std::to_string(port)),
      m_timeout(timeout),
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
}

asciiclient::asciiclient(KELChannelDataType type, KELChannelDataDirection direction,
                         asciiclient* owner)
    : interpreterdevice(type, direction, ASCIICLIENT), m_owner(owner) {}

asciiclient::~asciiclient() = default;

void asciiclient::publish(const std::string& wireName, int value) {
  m_wireMap[wireName]->updateChannels(value);
}

void asciiclient::publish(const std::string& wireName, const std::string& value) {
  m_wireMap[wireName]->updateChannels(value);
}

bool asciiclient::initialize() {
  publish(kStatus, kStatusGood);
  publish(kResponse, std::string("OSTRO : asciiclient::initialize()"));
  return true;
}

bool asciiclient::start() {
  std::lock_guard<SynchronizationLock> guard(m_lock);
  m_socket->Open();
  return true;
}

bool asciiclient::stop() {
  std::lock_guard<SynchronizationLock> guard(m_lock);
  m_socket->Close();
  return true;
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
  if (!m_owner->doSend(setPoint.stringValue()))
    refuseWrite("no answer from " + m_owner->m_peer + " within " +
                std::to_string(m_owner->m_timeout) + " ms");
}

bool asciiclient::doSend(const std::string& text) {
  // The answer buffer is the caller's own: a second writer waiting on the
  // lock must not overwrite this answer before it is published.
  unsigned char buffer[kAnswerCapacity + 1];
  const int received = sendreceive(reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<unsigned int>(text.size()), buffer, kAnswerCapacity);
  if (received < 1) {
    publish(kStatus, kStatusFailed);
    publish(kErrorDescription, std::string("Communication error"));
    m_source->lost("no answer within " + std::to_string(m_timeout) + " ms");
    return false;
  }
  buffer[received] = 0;
  const std::string answer(reinterpret_cast<const char*>(buffer));
  publish(kResponse, answer);
  publish(kStatus, kStatusGood);
  m_source->answered();
  return true;
}

int asciiclient::sendreceive(const unsigned char* data, unsigned int length, unsigned char* buffer,
                             unsigned int capacity) {
  std::lock_guard<SynchronizationLock> guard(m_lock);
  m_socket->Send(data, length);
  int received = m_socket->Receive(buffer, capacity);
  if (received < 1) m_socket->Reset();
  return received;
}

}  // namespace interpreter_X5
