/*
 * Answers 28-byte UDP commands with the latest readings of the beam position monitors.
 * initialize() makes one record per monitor and subscribes to its channel; clientUpdateConst()
 * then copies each update into the record under its lock. On the worker, processTimer() takes the
 * last waiting datagram, and handleDatagram(), handleMessage() and processCommand() check it,
 * convert its byte order and write the reply over it in the same buffer. The set of records must
 * be complete before updates or polls begin, because it is read without a lock.
 */
#include "instruments/udp/bgureceiver.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "KELToldAfter.h"
#include "core/active_object.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

// Registered during static initialization, so that a configuration node of this kind finds its
// factory; one node yields one device.
const interpreterdevice::kindregistration s_bgureceiverKind(
    "bgureceiver", [](channels::channelTable&, const std::string&, const XMLNode& node) {
      return idevicelist{bgureceiver::createbgureceiver(node)};
    });

// Command codes.
enum : uint32_t {
  SET_BPM_POSITION = 0,
  GET_BPM_DATA = 1,
  GET_BCM_DATA = 2,
  CALIBRATE = 3,
  SET_BPM_POSITION_2 = 4,
  SET_VOLTAGE = 5,
};

// Word offsets of the command datagram; the name field (words 3 and 4) is
// text and never byte-reversed.
const unsigned int kCommandWord = 1;
const unsigned int kStatusWord = 2;
// In bytes, unlike the word offsets around it: byte 12 is the start of word 3, and the 8 bytes of
// the name end where word 5 begins.
const unsigned int kNameOffset = 12;
const unsigned int kNameSize = 8;
const unsigned int kFirstValueWord = 5;

const unsigned long kSilencePeriodMs = 1000000000UL;

// Puts the bytes together least significant first, which gives the same result on any host and
// needs no alignment of the buffer.
uint32_t getWord(const unsigned char* buffer, unsigned int word) {
  const unsigned char* p = buffer + 4 * word;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void putWord(unsigned char* buffer, unsigned int word, uint32_t value) {
  unsigned char* p = buffer + 4 * word;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Sends the float's bit pattern, not a converted number: 1.0f is 0x3F800000 and is stored as 00 00
// 80 3F.
void putFloat(unsigned char* buffer, unsigned int word, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  putWord(buffer, word, bits);
}

// Its own inverse: 01 02 03 04 becomes 04 03 02 01 and back, so one function serves both the
// command and the reply.
void reverseWord(unsigned char* buffer, unsigned int word) {
  unsigned char* p = buffer + 4 * word;
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

// Words of a 28-byte datagram, without the name field.
void reverseCommandWords(unsigned char* buffer) {
  for (unsigned int word : {0u, 1u, 2u, 5u, 6u}) reverseWord(buffer, word);
}

}  // namespace

ideviceptr bgureceiver::createbgureceiver(const XMLNode& node) {
  const char* nameText = node.getAttribute("name");
  const std::string name(nameText ? nameText : "");
  const char* reverse = node.getAttribute("reversewords");
  // Only the low 16 bits are passed on as the port, so 65558 would end up as 22.
  const int listenport = util::getAttribute<int>(node, "listenport", 22);
  bool reversewords = false;
  if (reverse != nullptr && std::strcmp(reverse, "true") == 0) {
    reversewords = true;
  } else if (reverse == nullptr || std::strcmp(reverse, "false") != 0) {
    // A missing attribute comes here as well: only the exact lower-case texts "true" and "false"
    // are accepted.
    logException(
        "Error parsing XML configuration file: bad <bgureceiver> node: malformed reversewords "
        "attribute (true/false)");
  }
  return std::make_shared<bgureceiver>(name, static_cast<uint16_t>(listenport & 0xFFFF),
                                       reversewords);
}

bgureceiver::bgureceiver(const std::string& name, uint16_t listenport, bool reversewords)
    : interpreterdevice(name, BGURECEIVER),
      m_listenport(listenport),
      m_reversewords(reversewords),
      m_socket(std::make_shared<UDPSocket>("255.255.255.255", listenport, 5000000, 200)),
      m_worker(new vantor::active_object(1)) {}

bgureceiver::~bgureceiver() {
  // The poll uses this object: end it first.
  m_worker.reset();
  // Once the worker is gone, the channels are made to drop their pointer to this object, so that
  // no update reaches it after its destruction.
  for (const channels::channelPtr& c : m_inputs) c->removeClientHandler(this);
}

bool bgureceiver::initialize() {
  std::shared_ptr<engineX5> engine = engineX5::activeEngine();
  std::map<std::string, std::shared_ptr<bpmdata>> devices;
  std::vector<channels::channelPtr> watched;
  // Takes only the monitors already in the device map; one added later gets no record and no
  // subscription.
  for (const auto& entry : _ideviceMap) {
    const ideviceptr& device = entry.second;
    if (device->itype() != BPM) continue;
    const std::string channelName = device->channelName("variant_in_channels");
    channels::channelPtr c;
    if (!engine || !engine->channel(channelName, c))
      logException("[bgureceiver] ERROR: Missing required channel");
    watched.push_back(c);
    if (!devices.emplace(device->name(), std::make_shared<bpmdata>(device->name())).second)
      logException("[bgureceiver] ERROR: Duplicate device defined");
  }
  // The map is complete before the first update can read it.
  m_devices = devices;
  for (const channels::channelPtr& c : watched) c->addClientHandler(this);
  // Kept for the destructor, which unsubscribes from exactly these channels.
  m_inputs = watched;

  // Only sets the poll up; the worker's thread begins in start(), after the socket and the silence
  // timer are reset below.
  m_worker->schedule([this] { processTimer(); }, std::chrono::milliseconds(1));
  m_socket->ServerReset();
  m_silence.ResetTimerExpiration(kSilencePeriodMs);
  m_silence.ResetTimer();
  return true;
}

bool bgureceiver::start() {
  m_worker->start();
  return true;
}

bool bgureceiver::stop() {
  m_worker->stop();
  m_worker->join();
  return true;
}

void bgureceiver::beginStop() { m_worker->stop(); }

void bgureceiver::clientUpdateConst(const channels::channel& c) {
  // The record is found by the name of the channel's parent, which has to be the device name used
  // as key in initialize().
  auto it = m_devices.find(c.parentName());
  if (it == m_devices.end()) {
    logMessage("[bgureceiver] ERROR: Device not in map");
    return;
  }
  const VantorDDS::PropertyValue value = c.value();
  // Anything but a sequence of at least 32 floats leaves the record as it was.
  if (value._d() != VantorDDS::kind::FloatSeq) return;
  const VantorDDS::FloatSeq& values = value.floatValueSeq();
  if (values.length() < kValueCount) return;
  bpmdata& record = *it->second;
  std::lock_guard<std::mutex> guard(record.lock);
  // Copies exactly 32 floats, 128 bytes; further elements of a longer sequence are ignored. The
  // lock keeps a reply from mixing two updates.
  std::memcpy(record.values, values.data(), sizeof record.values);
}

void bgureceiver::processTimer() {
  if (m_socket->ServerDataAvailable()) {
    int length = m_socket->ServerReceive(m_buffer, kBufferSize);
    // Only the last datagram of a burst is answered.
    while (m_socket->ServerDataAvailable()) length = m_socket->ServerReceive(m_buffer, kBufferSize);
    m_silence.ResetTimer();
    // A refused command's line once its answer is sent.
    KELToldAfter after;
    // The object above is destroyed at the end of this block, after the send. Moving the send out
    // of the block would put the log line before the answer.
    const int reply = handleDatagram(m_buffer, length);
    if (reply > 0) m_socket->ServerSend(m_buffer, static_cast<unsigned int>(reply));
  } else if (m_silence.CheckTimerExpired()) {
    m_socket->ServerReset();
    // Starts the period again, so that a lasting silence gives one warning and one socket reset
    // per period rather than one per poll.
    m_silence.ResetTimer();
    logMessage("WARNING from receiver " + name() + " : no CLIENT communication");
  }
}

int bgureceiver::handleDatagram(unsigned char* buffer, int length) {
  if (length < 1) return 0;
  // A datagram of any other size is logged and gets no answer, so the commands below can rely on
  // all seven words being there.
  if (length != static_cast<int>(kCommandSize)) {
    char text[100];
    std::snprintf(text, sizeof text, "bad UDP message size received: %d bytes", length);
    logMessage(text);
    return 0;
  }
  return handleMessage(buffer);
}

int bgureceiver::handleMessage(unsigned char* buffer) {
  if (m_reversewords) reverseCommandWords(buffer);
  // The reply is the command's own buffer, so the status word is set first; otherwise whatever the
  // sender had put there would go back to it.
  putWord(buffer, kStatusWord, STATUS_OK);
  const int length = processCommand(buffer);
  if (m_reversewords) {
    // A 28-byte reply still holds the name as text, which must keep its order. In a data reply
    // numbers have replaced the name, so all its words are reversed, 37 of them in 148 bytes.
    if (length == static_cast<int>(kCommandSize)) {
      reverseCommandWords(buffer);
    } else {
      for (unsigned int word = 0; word < static_cast<unsigned int>(length) / 4; ++word)
        reverseWord(buffer, word);
    }
  }
  return length;
}

int bgureceiver::processCommand(unsigned char* buffer) {
  // The name ends at a NUL or at the end of its 8-byte field.
  const char* field = reinterpret_cast<const char*>(buffer + kNameOffset);
  // A name that fills all 8 bytes has no NUL, so the length is bounded by the field rather than by
  // a terminator.
  const std::string name(field, strnlen(field, kNameSize));
  ideviceptr device;
  if (!idevice(name, device)) {
    logAfterAnswer("[bgureceiver] message received, but specified supply not defined in system: " +
                   name);
    putWord(buffer, kStatusWord, STATUS_NO_DEVICE);
    return kCommandSize;
  }

  const uint32_t command = getWord(buffer, kCommandWord);
  switch (command) {
    case GET_BPM_DATA:
    case GET_BCM_DATA: {
      auto it = m_devices.find(name);
      if (it == m_devices.end()) {
        logAfterAnswer("[bgureceiver] ERROR: Device not in map");
        return kCommandSize;
      }
      // The BCM command gets the first half of the same record: 16 values make 4 * (5 + 16) = 84
      // bytes, against 148 for all 32.
      const unsigned int count = command == GET_BPM_DATA ? kValueCount : kValueCount / 2;
      float values[kValueCount];
      {
        bpmdata& record = *it->second;
        std::lock_guard<std::mutex> guard(record.lock);
        // Copied out so that the lock is released before the reply is built, and an update waits
        // only for this copy.
        std::memcpy(values, record.values, sizeof values);
      }
      putWord(buffer, kStatusWord, STATUS_OK);
      // Words 3 and 4 overwrite the name field, which is why name was copied out of the buffer
      // beforehand.
      putWord(buffer, 3, 1);
      putWord(buffer, 4, 0);
      for (unsigned int i = 0; i < count; ++i) putFloat(buffer, kFirstValueWord + i, values[i]);
      return static_cast<int>(4 * (kFirstValueWord + count));
    }
    case SET_BPM_POSITION:
    case CALIBRATE:
    case SET_BPM_POSITION_2:
    case SET_VOLTAGE:
      return kCommandSize;
    default: {
      putWord(buffer, kStatusWord, STATUS_UNKNOWN_COMMAND);
      char text[100];
      // The name has at most 8 characters here, so the line stays well below the 100 bytes.
      std::snprintf(text, sizeof text, "[bgureceiver] ERROR : %s %s : 0x%x", name.c_str(),
                    "UNIDENTIFIED command", STATUS_UNKNOWN_COMMAND);
      logAfterAnswer(text);
      return kCommandSize;
    }
  }
}

}  // namespace interpreter_X5
