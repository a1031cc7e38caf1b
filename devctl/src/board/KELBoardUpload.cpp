// Board firmware upload: the firmware file (two header lines, then Intel HEX
// records), the packets cut from its image, and the reply-driven command
// sequence that writes them. The file is read completely and checked before
// the first command goes out; from then on every step runs on the board's
// messaging thread, one reply at a time, while the critical lock keeps every
// other command away from the board.

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KELBoard.h"

namespace {

const size_t kHeaderLineLimit = 19;
const size_t kRecordLineLimit = 299;
const unsigned kApplicationData = 64;
const unsigned kFPGAData = 128;

// One header or record line without its line end; false when the stream
// has none left or the line is longer than `limit`.
bool ReadLine(std::istream& in, std::string& line, size_t limit) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() <= limit;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "key=value" header line: the value when the text before the first "="
// is exactly `key`.
bool HeaderValue(const std::string& line, const char* key, std::string* value) {
  size_t equals = line.find('=');
  if (equals == std::string::npos || line.compare(0, equals, key) != 0) return false;
  *value = line.substr(equals + 1);
  return true;
}

// Reads the records into an image of image.size() bytes filled with 0xFF.
// Every record is checked: its digits, its byte count against the line, its
// checksum, and that its data lie inside the image. The application image
// leaves the board's boot area alone. `highest` is the highest address of a
// byte other than 0xFF; `any` tells whether there is one.
KEL_Error ReadHexRecords(std::istream& in, std::vector<unsigned char>& image, bool application,
                         uint32_t* highest, bool* any) {
  std::fill(image.begin(), image.end(), 0xFF);
  uint32_t upper = 0;
  *highest = 0;
  *any = false;
  std::string line;
  unsigned char record[kRecordLineLimit / 2];
  while (!in.eof()) {
    if (!ReadLine(in, line, kRecordLineLimit)) {
      if (in.eof() && line.empty()) break;  // the end, after a final line end
      return KEL_FileError;
    }
    if (line.empty()) continue;
    if (line[0] != ':' || line.size() % 2 == 0 || line.size() < 11) return KEL_FileError;
    const size_t bytes = (line.size() - 1) / 2;
    unsigned sum = 0;
    for (size_t i = 0; i < bytes; ++i) {
      int high = HexDigit(line[1 + 2 * i]);
      int low = HexDigit(line[2 + 2 * i]);
      if (high < 0 || low < 0) return KEL_FileError;
      record[i] = static_cast<unsigned char>(high * 16 + low);
      sum += record[i];
    }
    const unsigned count = record[0];
    if (bytes != count + 5u || (sum & 0xFF) != 0) return KEL_FileError;
    const unsigned char type = record[3];
    const unsigned char* data = record + 4;
    switch (type) {
      case 0: {
        const uint64_t address = static_cast<uint64_t>(upper) + record[1] * 256u + record[2];
        if (address + count > image.size()) return KEL_FileError;
        if (application && address < KELBoard::kBootAreaSize) break;
        for (unsigned i = 0; i < count; ++i) {
          const uint32_t at = static_cast<uint32_t>(address) + i;
          image[at] = data[i];
          if (data[i] != 0xFF) {
            *any = true;
            if (at > *highest) *highest = at;
          }
        }
        break;
      }
      case 2:  // segment base: the following records are at segment * 16
        if (count != 2) return KEL_FileError;
        upper = static_cast<uint32_t>(data[0] * 256u + data[1]) << 4;
        break;
      case 4:  // upper 16 bits of the following addresses
        if (count != 2) return KEL_FileError;
        upper = static_cast<uint32_t>(data[0] * 256u + data[1]) << 16;
        break;
      default:  // end of file and start addresses: nothing for the image
        break;
    }
  }
  if (in.bad()) return KEL_FileError;
  return None;
}

}  // namespace

KEL_Error KELBoard::FilterHexFile(const char* path, std::ifstream& file) {
  if (!path) return KEL_FileError;
  file.open(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) return KEL_FileError;

  std::string line;
  std::string value;
  if (!ReadLine(file, line, kHeaderLineLimit) || !HeaderValue(line, "deviceType", &value))
    return KEL_FileError;
  int type = -1;
  if (std::sscanf(value.c_str(), "%d", &type) != 1) type = -1;

  if (!ReadLine(file, line, kHeaderLineLimit) || !HeaderValue(line, "version", &value))
    return KEL_FileError;
  int major = 0;
  int minor = 0;
  char separator = 0;
  if (std::sscanf(value.c_str(), "%d%c%d", &major, &separator, &minor) != 3) return KEL_FileError;
  // Each number goes to the board as one byte; the board needs a major version.
  if (major < 1 || major > 255 || minor < 0 || minor > 255) return KEL_FileError;

  if (type < 1 || type != deviceType()) return KEL_IdentityMismatch;

  // The filter sees at most four characters: 10.10 is compared as 10.1.
  char version[16];
  std::snprintf(version, sizeof version, "%d.%d", major, minor);
  version[4] = '\0';
  if (VersionCompatibility::ValidDeviceVersion(deviceType(), version) == KEL_VersionNotListed)
    return KEL_VersionMismatch;

  std::lock_guard<std::mutex> guard(m_uploadMutex);
  m_uploadVersionMajor = static_cast<unsigned char>(major);
  m_uploadVersionMinor = static_cast<unsigned char>(minor);
  return None;
}

KEL_Error KELBoard::UploadApplication(const char* path, KELMessagePriority,
                                      void (*callback)(KEL_Return)) {
  return StartUpload(path, false, callback);
}

KEL_Error KELBoard::UploadFPGA(const char* path, KELMessagePriority, void (*callback)(KEL_Return)) {
  return StartUpload(path, true, callback);
}

KEL_Error KELBoard::StartUpload(const char* path, bool fpga, void (*callback)(KEL_Return)) {
  if (!AcquireCriticalLock()) return KEL_Busy;

  std::ifstream file;
  KEL_Error result = FilterHexFile(path, file);
  // The image (up to 384 KiB, zeroed) only for a file that passed the filter.
  std::vector<unsigned char> image;
  uint32_t highest = 0;
  bool any = false;
  if (result == None) {
    image.resize(fpga ? kFPGAImageSize : kApplicationImageSize);
    result = ReadHexRecords(file, image, !fpga, &highest, &any);
  }
  // Nothing to write: the sequence needs at least one packet.
  if (result == None && !any) result = KEL_FileError;
  if (result != None) {
    ReleaseCriticalLock();
    return result;
  }

  {
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    m_uploadPackets.clear();
    m_uploadPacketIndex = 0;
    const unsigned step = fpga ? kFPGAData : kApplicationData;
    const uint32_t first = fpga ? 0 : kBootAreaSize;
    for (uint32_t offset = first; offset <= highest; offset += step) {
      std::vector<unsigned char> packet(fpga ? kFPGAUploadPacketSize : kUploadPacketSize);
      for (int i = 0; i < 4; ++i) packet[i] = static_cast<unsigned char>(offset >> (8 * i));
      unsigned at = 4;
      if (fpga) packet[at++] = static_cast<unsigned char>(kFPGAData);
      // The image size is a multiple of the step: a packet never reads past it.
      std::memcpy(packet.data() + at, image.data() + offset, step);
      m_uploadPackets.push_back(std::move(packet));
    }
  }

  const bool sent =
      fpga ? EraseFPGA(KEL_PriorityHigh, callback) : ResetNoBoot(KEL_PriorityHigh, callback);
  if (!sent) {
    // Refused before it was queued; its callback has heard why.
    EndUpload();
    return parent() ? KEL_Busy : KEL_NoDevice;
  }
  return None;
}

void KELBoard::EndUpload() {
  {
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    m_uploadPackets.clear();
    m_uploadPackets.shrink_to_fit();
    m_uploadPacketIndex = 0;
    m_uploadVersionMajor = 0;
    m_uploadVersionMinor = 0;
  }
  {
    // The board runs other firmware now: its versions are unknown until the
    // next CONNECT reply.
    std::lock_guard<std::mutex> guard(m_recordMutex);
    m_connectRecord.reset();
  }
  ReleaseCriticalLock();
}

void KELBoard::UploadManager(KELLoopInMessage* message) {
  {
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    if (m_uploadPackets.empty()) {
      // No upload runs: the reply is only a result.
      ProcessVoidReturnMessage(message);
      return;
    }
  }

  KELLoopOutMessage* out = message->GetOutMessage();
  void (*callback)(KEL_Return) = out ? out->GetCallback() : nullptr;
  KEL_Return result(nullptr, KEL_DataNone, None);
  result.Source = this;

  auto finish = [&] {
    EndUpload();
    message->ProcessCallback(result, 0);
  };

  if (message->GetErrorCode() != 0 || !out) {
    const short code = out ? message->GetErrorCode() : static_cast<short>(KEL_CorruptMessage);
    result.Status = static_cast<KEL_Error>(code);
    const char* text = message->GetErrorMessage();
    if (text && *text) {
      result.Message = text;
    } else {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "ERROR: %d", code);
      result.Message = buffer;
    }
    finish();
    return;
  }

  // What to send next, decided under the lock and sent outside it.
  enum Next { Nothing, Start, Data, End, FPGAData, FPGARead, Done, Mismatch } next = Nothing;
  std::vector<unsigned char> packet;
  unsigned char minor = 0;
  unsigned char major = 0;
  const unsigned char answered = out->GetCommand();

  if (answered == RESETNOBOOT) std::this_thread::sleep_for(sleep500Millisecond);
  if (answered == FPGAERASE) std::this_thread::sleep_for(sleep100Millisecond);
  {
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    const uint32_t count = static_cast<uint32_t>(m_uploadPackets.size());
    switch (answered) {
      case RESETNOBOOT:
        minor = m_uploadVersionMinor;
        major = m_uploadVersionMajor;
        m_uploadVersionMinor = 0;
        m_uploadVersionMajor = 0;
        next = Start;
        break;
      case DLSTART:
        m_uploadPacketIndex = 0;
        next = Data;
        break;
      case DLDATA:
        ++m_uploadPacketIndex;
        next = m_uploadPacketIndex < count ? Data : End;
        break;
      case DLEND:
        next = Done;
        break;
      case FPGAERASE:
        m_uploadPacketIndex = 0;
        next = FPGAData;
        break;
      case DLFPGADATA:
        ++m_uploadPacketIndex;
        if (m_uploadPacketIndex >= count) {
          m_uploadPacketIndex = 0;
          next = FPGARead;
        } else {
          next = FPGAData;
        }
        break;
      case ULFPGADATA: {
        // Passes only when the whole packet came back unchanged.
        KELLoopMessage::Message payload = message->GetData();
        const std::vector<unsigned char>& current = m_uploadPackets[m_uploadPacketIndex];
        if (current.size() != kFPGAUploadPacketSize || payload.length != kFPGAData ||
            std::memcmp(payload.data, current.data() + 5, kFPGAData) != 0) {
          next = Mismatch;
          break;
        }
        ++m_uploadPacketIndex;
        next = m_uploadPacketIndex < count ? FPGARead : Done;
        break;
      }
      default:
        break;
    }
    if ((next == Data || next == FPGAData || next == FPGARead) && m_uploadPacketIndex < count)
      packet = m_uploadPackets[m_uploadPacketIndex];
  }

  bool sent = true;
  switch (next) {
    case Start:
      sent = DownloadStart(minor, major, KEL_PriorityHigh, callback);
      break;
    case Data:
      sent = DownloadData(packet.data(), KEL_PriorityHigh, callback);
      break;
    case End:
      sent = DownloadEnd(KEL_PriorityHigh, callback);
      break;
    case FPGAData:
      sent = UploadFPGAData(packet.data(), KEL_PriorityHigh, callback);
      break;
    case FPGARead:
      sent = DownloadFPGAData(packet.data(), KEL_PriorityHigh, callback);
      break;
    case Done:
      finish();
      return;
    case Mismatch:
      result.Status = KEL_VerifyFailed;
      result.Message = "FPGA data verification error.";
      finish();
      return;
    case Nothing:
      ProcessVoidReturnMessage(message);
      return;
  }
  // A step the loop refused has told the callback why; the upload is over.
  if (!sent) EndUpload();
}
