/*
 * Speaks Modbus TCP to one instrument and publishes its link state and values as channel
 * properties. A register call builds its request, transact() puts a 7-byte header before it, sends
 * it and checks header, length, transaction and function of what comes back, and the register call
 * then checks the byte count or echo. It needs a connection from connect() or adopt() first.
 * Failures pass through fail(), which keeps one error number and text for errorText(), describe()
 * and mayHaveApplied(), so these are to be asked before the next call replaces them.
 */
#include "instruments/modbus/modbuslink.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/interpreterlog.h"
#include "osi/osiError.h"
#include "osi/osiSocket.h"

namespace interpreter_X5 {

namespace {

const uint8_t kUnit = 0xFF;  // the unit of a TCP station itself
const uint8_t kReadHolding = 0x03;
const uint8_t kWriteSingle = 0x06;
const uint8_t kWriteMultiple = 0x10;
const size_t kHeader = 7;  // transaction, protocol, length, unit

// High byte first, as Modbus sends its words: 0x1234 goes out as 0x12, 0x34. Bits above the 16th
// are dropped.
void putWord(std::vector<uint8_t>& out, unsigned value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// The inverse of putWord(). It checks no bounds: the caller makes sure that at + 1 is still inside
// the vector.
unsigned wordAt(const std::vector<uint8_t>& in, size_t at) { return in[at] << 8 | in[at + 1]; }

// Waits for exactly length bytes, each receive at most timeoutMs (the
// library's response and byte time-outs): 0, or the error.
int receiveAll(int s, uint8_t* into, size_t length, int timeoutMs) {
  size_t got = 0;
  // TCP may deliver an answer in pieces, so the loop goes on until the count is reached. Each
  // piece gets the full wait again, so the total can exceed timeoutMs.
  while (got < length) {
    const int n = devctl::osi::receive(s, into + got, static_cast<uint32_t>(length - got),
                                       static_cast<long>(timeoutMs) * 1000);
    if (n == 0) return ECONNRESET;
    // An errno of 0 becomes EIO, since a returned 0 would tell the caller that all bytes came.
    if (n < 0) return errno == 0 ? EIO : errno;
    got += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

modbuslink::modbuslink(const std::string& address) : m_address(address) {}

modbuslink::~modbuslink() {
  if (m_context != nullptr) {
    // modbus_free() does not close the socket, so the close comes first.
    modbus_close(m_context);
    modbus_free(m_context);
  }
}

bool modbuslink::connect() {
  // The context outlives a failed attempt and is used again by the next one; only the socket is
  // renewed.
  if (m_context == nullptr) {
    m_context = modbus_new_tcp(m_address.c_str(), kPort);
    if (m_context == nullptr) return fail(errno);
  }
  if (m_open) modbus_close(m_context);
  m_open = modbus_connect(m_context) >= 0;
  if (!m_open) return fail(errno);
  return true;
}

void modbuslink::adopt(int socket) {
  if (m_context == nullptr) m_context = modbus_new_tcp(m_address.c_str(), kPort);
  // There is no result to report a failure by, so a context that cannot be made ends the process.
  if (m_context == nullptr) std::abort();
  if (m_open) modbus_close(m_context);
  modbus_set_socket(m_context, socket);
  m_open = true;
}

// The result is false in every case, so that a caller can set the error and leave in one
// statement. An omitted why empties m_why, which keeps the text of an earlier bad answer from
// showing for this error.
bool modbuslink::fail(int error, const std::string& why) {
  m_error = error;
  m_why = why;
  return false;
}

bool modbuslink::transact(const std::vector<uint8_t>& request, std::vector<uint8_t>& answer) {
  const int s = m_context == nullptr || !m_open ? -1 : modbus_get_socket(m_context);
  if (s < 0) return fail(ENOTCONN);
  // Stays false until the whole frame is sent, because mayHaveApplied() tells by it whether the
  // station can have acted on the request.
  m_sent = false;
  // A connection the station closed or reset while idle takes nothing: told
  // before the request goes, so that its loss is not taken for one that may
  // have applied it.
  if (devctl::osi::waitReadable(s, 0) == 1) {
    uint8_t next = 0;
    const int n = devctl::osi::receive(s, &next, 1, 0, nullptr, true);
    // Zero is an orderly close by the station. The errors let through below only mean that nothing
    // could be read yet, and the request then goes out, as it does when a byte was there.
    if (n == 0) return fail(ECONNRESET);
    if (n < 0 && errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT)
      return fail(errno);
  }
  // Counts from 1 and wraps from 65535 to 0; it only has to differ from the ids of recent
  // requests.
  const uint16_t transaction = ++m_transaction;
  std::vector<uint8_t> frame;
  putWord(frame, transaction);
  putWord(frame, 0);
  // The length field counts the unit byte and the PDU: a 5-byte read request gives 6, in a frame
  // of 12 bytes.
  putWord(frame, static_cast<unsigned>(request.size() + 1));
  frame.push_back(kUnit);
  frame.insert(frame.end(), request.begin(), request.end());
  if (devctl::osi::sendAll(s, frame.data(), static_cast<uint32_t>(frame.size()), kAnswerTimeoutMs) <
      0)
    return fail(errno == 0 ? EIO : errno);
  m_sent = true;
  std::vector<uint8_t> header(kHeader);
  int error = receiveAll(s, header.data(), kHeader, kAnswerTimeoutMs);
  if (error != 0) return fail(error);
  const unsigned length = wordAt(header, 4);
  if (wordAt(header, 2) != 0)
    return fail(EMBBADDATA, "wrong protocol id " + std::to_string(wordAt(header, 2)));
  // The unit and at least a function code; a PDU holds at most 253 bytes.
  if (length < 2 || length > 254) return fail(EMBBADDATA, "wrong length " + std::to_string(length));
  // The unit byte counted in length was already read with the header. Two registers read give
  // length 7 and a 6-byte answer: function, byte count and four data bytes.
  answer.assign(length - 1, 0);
  error = receiveAll(s, answer.data(), answer.size(), kAnswerTimeoutMs);
  if (error != 0) return fail(error);
  // Checked only after the body is read, so that a late answer to an earlier request is off the
  // stream and the next header starts at its own first byte.
  if (wordAt(header, 0) != transaction)
    return fail(EMBBADDATA, "wrong transaction id " + std::to_string(wordAt(header, 0)) +
                                ", sent " + std::to_string(transaction));
  // An exception returns the function code with its top bit set, 0x83 for a refused 0x03, and one
  // code byte. Code 2 is kept as MODBUS_ENOBASE + 2, the number that isException() recognizes.
  if (answer[0] == (request[0] | 0x80)) {
    if (answer.size() != 2) return fail(EMBBADDATA, "wrong length of an exception");
    const int code = answer[1];
    if (code >= MODBUS_EXCEPTION_ILLEGAL_FUNCTION && code <= MODBUS_EXCEPTION_GATEWAY_TARGET)
      return fail(MODBUS_ENOBASE + code);
    return fail(EMBBADDATA, "unknown exception " + std::to_string(code));
  }
  if (answer[0] != request[0])
    return fail(EMBBADDATA, "wrong function " + std::to_string(answer[0]) + ", sent " +
                                std::to_string(request[0]));
  return true;
}

int modbuslink::readRegisters(int address, int count, uint16_t* registers) {
  std::vector<uint8_t> request{kReadHolding}, answer;
  putWord(request, static_cast<unsigned>(address));
  putWord(request, static_cast<unsigned>(count));
  if (!transact(request, answer)) return -1;
  // Both the station's byte count and the real size must fit: 2 registers need a count of 4 and 6
  // bytes. At most 125 registers fit a PDU, with 252 of its 253 bytes. On a mismatch the caller's
  // registers stay untouched.
  if (answer.size() < 2 || answer[1] != 2 * count || answer.size() != 2 + 2u * count) {
    fail(EMBBADDATA, "wrong byte count " + std::to_string(answer.size() < 2 ? 0 : answer[1]) +
                         " for " + std::to_string(count) + " registers");
    return -1;
  }
  for (int i = 0; i < count; ++i)
    registers[i] = static_cast<uint16_t>(wordAt(answer, 2 + 2 * static_cast<size_t>(i)));
  return count;
}

int modbuslink::writeRegisters(int address, int count, const uint16_t* registers) {
  std::vector<uint8_t> request{kWriteMultiple}, answer;
  putWord(request, static_cast<unsigned>(address));
  putWord(request, static_cast<unsigned>(count));
  // The byte count is a single byte, so 2 * count has to fit in it; 2 registers give 4 and a
  // request of 10 bytes.
  request.push_back(static_cast<uint8_t>(2 * count));
  for (int i = 0; i < count; ++i) putWord(request, registers[i]);
  if (!transact(request, answer)) return -1;
  // The answer repeats address and count. The comparison is with the full int, so an address
  // outside 0 to 65535 cannot match.
  if (answer.size() != 5 || wordAt(answer, 1) != static_cast<unsigned>(address) ||
      wordAt(answer, 3) != static_cast<unsigned>(count)) {
    fail(EMBBADDATA, "wrong answer to a write of " + std::to_string(count) + " registers");
    return -1;
  }
  return count;
}

int modbuslink::writeRegister(int address, uint16_t value) {
  std::vector<uint8_t> request{kWriteSingle}, answer;
  putWord(request, static_cast<unsigned>(address));
  putWord(request, value);
  if (!transact(request, answer)) return -1;
  // A single write is answered by its own address and value; another value there counts as a
  // failure even though the station answered.
  if (answer.size() != 5 || wordAt(answer, 1) != static_cast<unsigned>(address) ||
      wordAt(answer, 3) != value) {
    fail(EMBBADDATA, "wrong echo of a register write");
    return -1;
  }
  return 1;
}

std::string modbuslink::errorText() const {
  if (!m_why.empty()) return m_why;
  if (m_error == ETIMEDOUT) return "no answer within " + std::to_string(kAnswerTimeoutMs) + " ms";
  return errorText(m_error);
}

std::string modbuslink::errorText(int number) {
  // libmodbus gives a system error's text through strerror, which other
  // threads share.
  return number < MODBUS_ENOBASE ? devctl::osi::errorText(number) : modbus_strerror(number);
}

// The exceptions form one unbroken range of numbers; EMBBADDATA lies above it, so a malformed
// answer is no exception.
bool modbuslink::isException(int number) { return number >= EMBXILFUN && number <= EMBXGTAR; }

// An exception is the station's own refusal, so it rules out that the write was applied. A
// time-out after a complete send does not.
bool modbuslink::mayHaveApplied() const { return m_sent && !isException(m_error); }

std::string modbuslink::describe() const {
  if (isException(m_error))
    return "Modbus exception " + std::to_string(m_error - MODBUS_ENOBASE) + " (" +
           errorText(m_error) + ")";
  return errorText();
}

modbussource::modbussource(const std::string& name, wire& channels, wire& status)
    : m_source(name, channels), m_status(status) {
  // Out of the loss's error only with its next text.
  m_source.keepUntilFresh(status);
}

void modbussource::lost(const std::string& why) {
  if (m_source.lost(why)) m_source.publish(m_status, propertyOf("lost: " + m_source.reason()));
}

void modbussource::answered() {
  // The std::string is needed: a bare literal would convert to bool and pick that overload of
  // propertyOf().
  if (m_source.answered()) m_source.publish(m_status, propertyOf(std::string("connected")));
}

void modbussource::status(const std::string& text) { m_source.publish(m_status, propertyOf(text)); }

std::string modbussource::refusal() const {
  return "link lost (" + m_source.reason() + "): not written";
}

std::string modbussource::unanswered(const std::string& what) {
  return what + "; the device may still apply it";
}

VantorDDS::PropertyValue propertyOf(int value) {
  VantorDDS::PropertyValue v;
  v.intValue(value);
  return v;
}

VantorDDS::PropertyValue propertyOf(float value) {
  VantorDDS::PropertyValue v;
  v.floatValue(value);
  return v;
}

VantorDDS::PropertyValue propertyOf(bool value) {
  VantorDDS::PropertyValue v;
  v.booleanValue(value);
  return v;
}

VantorDDS::PropertyValue propertyOf(const std::string& value) {
  VantorDDS::PropertyValue v;
  v.stringValue(value);
  return v;
}

}  // namespace interpreter_X5
