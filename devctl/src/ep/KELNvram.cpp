/*
 * Moves data between callers and two small memories that sit behind a control and a data register,
 * and interprets what they hold. RegisterPort runs the busy, control and data handshake word by
 * word; NvramPort and IdentityPort add address masks, sizes and byte conversion. RecoverSample
 * walks up to two sample records in the NVRAM, ReadCommand serves a raw read or a recovery, and
 * SyncIdentity keeps the identity block in step with the controller's serial number. A port call
 * that finds the memory busy past the limit returns false, which the callers turn into a status or
 * an early return.
 */
#include "KELNvram.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "FirmwareBlock.h"

using devctl::osi::REGISTER_BUSY;
using devctl::osi::REGISTER_READ;
using devctl::osi::REGISTER_WRITE;

namespace nvram {

namespace {

// Real memories answer within microseconds; a second means no hardware.
constexpr auto kBusyLimit = std::chrono::seconds(1);

uint32_t getWord(const uint8_t* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

// Lowest byte first: byte 5 comes from words[1] shifted right by 8. length need not be a multiple
// of 4, so a partial last word is allowed.
void wordsToBytes(const uint32_t* words, uint32_t length, uint8_t* bytes) {
  for (uint32_t i = 0; i < length; ++i)
    bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
}

// The text of a serial-number field: at most `size` characters.
std::string fieldText(const uint8_t* field, size_t size) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, ::strnlen(text, size));
}

}  // namespace

RegisterPort::RegisterPort(devctl::osi::RegisterBlock& block, uint32_t control, uint32_t data,
                           uint32_t addressMask)
    : m_block(block), m_control(control), m_data(data), m_mask(addressMask) {}

bool RegisterPort::waitReady() {
  if (!(m_block.read(m_control) & REGISTER_BUSY)) return true;
  const auto deadline = std::chrono::steady_clock::now() + kBusyLimit;
  for (unsigned polls = 1;; ++polls) {
    if (!(m_block.read(m_control) & REGISTER_BUSY)) return true;
    // The clock is read once in 1024 polls, which keeps the loop fast while the memory is about to
    // answer; the yield lets other threads run.
    if (polls % 1024 == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
}

bool RegisterPort::readWords(uint32_t first, uint32_t count, uint32_t* words) {
  if (count == 0) return true;
  // Compares by subtraction because first + count could wrap. With a mask of 0xFF and first 0xF0,
  // a count of 16 passes (15 > 15 is false) and 17 is refused.
  if (first > m_mask || count - 1 > m_mask - first) return false;
  if (!waitReady()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Writing the control register starts the fetch; the data register is read only after the busy
    // bit has dropped.
    m_block.write(m_control, ((first + i) & m_mask) | REGISTER_READ);
    if (!waitReady()) return false;
    words[i] = m_block.read(m_data);
  }
  return true;
}

bool RegisterPort::writeWords(uint32_t first, uint32_t count, const uint32_t* words) {
  if (count == 0) return true;
  if (first > m_mask || count - 1 > m_mask - first) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!waitReady()) return false;
    // The word must be in the data register before the control write that stores it.
    m_block.write(m_data, words[i]);
    m_block.write(m_control, ((first + i) & m_mask) | REGISTER_WRITE);
  }
  // The loop waits before a word, not after it, so this last wait is what confirms the final
  // store.
  return waitReady();
}

NvramPort::NvramPort(devctl::osi::RegisterBlock& block, uint32_t control, uint32_t data)
    : RegisterPort(block, control, data, ADDR_MASK) {}

bool NvramPort::read(uint32_t offset, uint32_t length, uint32_t* words) {
  if (!nvr_is_aligned(offset) || !nvr_is_aligned(length) || offset > NVRAM_SIZE ||
      length > NVRAM_SIZE - offset)
    return false;
  return readWords(offset / 4, length / 4, words);
}

bool NvramPort::write(const uint32_t* words) { return writeWords(0, NVRAM_SIZE / 4, words); }

bool NvramPort::clear() {
  const std::vector<uint32_t> zeros(NVRAM_SIZE / 4, 0);
  return write(zeros.data());
}

bool NvramPort::readBytes(uint32_t length, uint8_t* bytes) {
  if (length > NVRAM_SIZE) return false;
  // Rounds up to whole words: 10 bytes read 3 words, and only 10 of the 12 bytes are copied out.
  std::vector<uint32_t> words((length + 3) / 4);
  if (!read(0, static_cast<uint32_t>(words.size() * 4), words.data())) return false;
  wordsToBytes(words.data(), length, bytes);
  return true;
}

IdentityPort::IdentityPort(devctl::osi::RegisterBlock& block, uint32_t control, uint32_t data)
    : RegisterPort(block, control, data, IDENTITY_ADDR_MASK) {}

bool IdentityPort::read(uint8_t block[IDENTITY_SIZE]) {
  uint32_t words[IDENTITY_SIZE / 4];
  if (!readWords(0, IDENTITY_SIZE / 4, words)) return false;
  wordsToBytes(words, IDENTITY_SIZE, block);
  return true;
}

bool IdentityPort::write(const uint8_t block[IDENTITY_SIZE]) {
  uint32_t words[IDENTITY_SIZE / 4];
  for (uint32_t i = 0; i < IDENTITY_SIZE / 4; ++i) words[i] = getWord(block + 4 * i);
  return writeWords(0, IDENTITY_SIZE / 4, words);
}

std::string FoundSampleText(int32_t timeSlice) {
  return "Found NVRAM sample for time-slice " + std::to_string(timeSlice) +
         ". Data recovery required.";
}

bool RecoverSample(NvramPort& port, uint32_t* size, uint8_t* buffer, KEL_Return* result,
                   const std::function<void(int32_t timeSlice)>& found) {
  // Stands as the result when the first record has no usable length, as the loop then breaks
  // before setting anything else.
  result->Status = KEL_DataNotCollected;
  const bool haveBuffer = size != nullptr && buffer != nullptr;
  // Every record is measured against the capacity the caller gave, not
  // against the size a first copy left in the descriptor.
  const uint32_t capacity = haveBuffer ? *size : 0;
  bool haveValid = false;
  int32_t validSlice = 0;
  uint32_t offset = 0;
  for (int record = 0; record < 2; ++record) {
    uint32_t header[RECORD_HEADER_SIZE / 4];
    if (!port.read(offset, RECORD_HEADER_SIZE, header)) {
      result->Status = KEL_Timeout;
      result->Message = NOT_READY_TEXT;
      break;
    }
    const uint32_t length = header[3];
    // The next record starts where this payload ends, so without a usable length the walk cannot
    // go on.
    if (length == 0 || !nvr_is_aligned(length) || length > MAX_PAYLOAD) break;
    const int32_t slice = static_cast<int32_t>(header[2]);
    const uint32_t payloadOffset = offset + RECORD_HEADER_SIZE;
    // Advanced before the checks that continue, so a skipped or corrupt record still leads to the
    // next one.
    offset = payloadOffset + length;
    // An older slice than the one already held is dropped; an equal one replaces it.
    if (haveValid && slice < validSlice) continue;

    uint32_t payload[MAX_PAYLOAD / 4];
    if (!port.read(payloadOffset, length, payload)) {
      result->Status = KEL_Timeout;
      result->Message = NOT_READY_TEXT;
      break;
    }
    const uint32_t words = length / 4;
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 1 < words; ++i) sum += payload[i];
    // The last payload word is the sum of the others, modulo 2^32: words 5, 7, 12 pass because 5 +
    // 7 = 12.
    if (sum != payload[words - 1]) {
      result->Status = KEL_CorruptMessage;
      continue;
    }
    haveValid = true;
    validSlice = slice;
    if (found) found(slice);
    if (!haveBuffer) {
      result->Status = None;
    } else if (capacity >= RECORD_HEADER_SIZE + length) {
      wordsToBytes(header, RECORD_HEADER_SIZE, buffer);
      wordsToBytes(payload, length, buffer + RECORD_HEADER_SIZE);
      *size = RECORD_HEADER_SIZE + length;
      result->Message.clear();
      result->Status = None;
    } else {
      *size = 0;
      result->Message = SHORT_BUFFER_TEXT;
      result->Status = BUFFER_ERROR;
    }
  }
  return result->Status == None;
}

bool ReadCommand(NvramPort& port, uint32_t length, KEL_Return* result,
                 const std::function<bool(KELNVRAMBuffer* buffer)>& recover,
                 const std::function<void(bool)>& busy) {
  auto* buffer = static_cast<KELNVRAMBuffer*>(result->Data);
  if (!buffer || !buffer->data) {
    result->Message = NO_BUFFER_TEXT;
    result->Status = BUFFER_ERROR;
    return false;
  }
  if (length > NVRAM_SIZE) length = NVRAM_SIZE;
  // A length of 0 asks for recovery and passes this size test with whatever capacity the buffer
  // has.
  if (buffer->size < length) {
    buffer->size = 0;
    result->Message = SHORT_BUFFER_TEXT;
    result->Status = BUFFER_ERROR;
    return false;
  }
  busy(true);
  bool ok;
  if (length != 0) {
    ok = port.readBytes(length, buffer->data);
    buffer->size = ok ? length : 0;
    result->Status = ok ? None : KEL_Timeout;
    if (!ok) result->Message = NOT_READY_TEXT;
  } else {
    // Status and message are not set on this path, so recover has to fill them in itself.
    ok = recover(buffer);
    if (!ok) buffer->size = 0;
  }
  busy(false);
  return ok;
}

IdentityOutcome SyncIdentity(IdentityPort& port, const std::string& serial, uint32_t osVersion) {
  IdentityOutcome outcome;
  uint8_t block[IDENTITY_SIZE];
  if (!port.read(block)) return outcome;
  outcome.readable = true;
  // Verified before the bytes below are cleared, since the check has to see the block as stored.
  outcome.valid = FirmwareBlockVerify(block, IDENTITY_SIZE) == None;
  block[42] = block[43] = 0;
  block[54] = block[55] = 0;
  const std::string stored = fieldText(block + 44, 10);
  // The field holds 10 characters. A 12-character serial is compared and stored by its first 10;
  // comparing it whole would never match and would rewrite the block at each call.
  const std::string wanted = serial.substr(0, 10);
  if (outcome.valid) {
    outcome.baseboardSerial = fieldText(block + 32, 10);
    if (stored == wanted) return outcome;
  }
  // A block that names no controller yet (a board seen for the first time)
  // is written without a word: nothing changed.
  if (!stored.empty())
    outcome.event = "K6 changed. Old SN: " + stored + ". New SN: " + serial + ".";
  std::memset(block + 44, 0, 10);
  std::memcpy(block + 44, wanted.data(), wanted.size());
  std::memset(block + 56, 0, IDENTITY_SIZE - 56);
  // Word 1 belongs to the header, so it is set before the header is completed over the final data.
  FirmwareBlockSetWord(block, 1, osVersion);
  FirmwareBlockHeaderInit(block, block + FIRMWARE_BLOCK_HEADER_SIZE,
                          IDENTITY_SIZE - FIRMWARE_BLOCK_HEADER_SIZE);
  outcome.rewritten = port.write(block);
  return outcome;
}

devctl::osi::RegisterEmulation K93Emulation(const std::string& nvramPath,
                                            const std::string& identityPath, uint32_t miscControl) {
  // Only builds and returns the description. Masks and sizes are the constants the ports above
  // use, so both sides agree on the address range.
  devctl::osi::RegisterEmulation emulation;
  emulation.physical = REGISTER_BLOCK_ADDRESS;
  emulation.length = REGISTER_BLOCK_SIZE;
  devctl::osi::RegisterPairStandIn nvramStandIn;
  nvramStandIn.control = K93_NVRAM_CONTROL;
  nvramStandIn.data = K93_NVRAM_DATA;
  nvramStandIn.addressMask = ADDR_MASK;
  nvramStandIn.path = nvramPath;
  nvramStandIn.size = NVRAM_SIZE;
  devctl::osi::RegisterPairStandIn identityStandIn;
  identityStandIn.control = K93_IDENTITY_CONTROL;
  identityStandIn.data = K93_IDENTITY_DATA;
  identityStandIn.addressMask = IDENTITY_ADDR_MASK;
  identityStandIn.path = identityPath;
  identityStandIn.size = IDENTITY_SIZE;
  emulation.pairs = {nvramStandIn, identityStandIn};
  emulation.presets = {{K93_MISC_CONTROL, miscControl}};
  return emulation;
}

}  // namespace nvram
