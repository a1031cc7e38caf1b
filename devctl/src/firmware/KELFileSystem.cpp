/*
 * Reads whole files into caller buffers, converts hex-out and S-record text to binary images, and
 * lists or clears directories. The path forms of the converters read the text into the caller's
 * buffer, convert it into a temporary area and copy the result back over the text. The converters
 * return the number of bytes produced and use 0 for failure, while the directory functions return
 * 0 for success and an errno value otherwise. Record addresses are not used for placement: data is
 * packed in file order.
 */
#include "KELFileSystem.h"

#include <ace/OS_NS_dirent.h>
#include <ace/OS_NS_unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FirmwareBlock.h"

namespace {

// Longest data field of one hex-out record that is converted.
constexpr std::size_t kMaxHexOutDataDigits = 260;
// Longest entry name that a file list keeps.
constexpr std::size_t kMaxListedName = 500;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One line of text: [begin, end) without its CR LF, and where the next starts.
struct Line {
  // Offsets into the text rather than pointers. For "AB\r\nCD" read from 0, begin is 0, end is 2
  // and next is 4.
  std::size_t begin;
  std::size_t end;
  std::size_t next;
};

Line lineAt(const char* text, std::size_t from, std::size_t length) {
  std::size_t stop = from;
  while (stop < length && text[stop] != '\n') ++stop;
  // The last line may lack a line feed; next then equals length, which ends the callers' loops.
  Line line{from, stop, stop < length ? stop + 1 : stop};
  if (line.end > line.begin && text[line.end - 1] == '\r') --line.end;
  return line;
}

// The file forms convert into a temporary area with room for the header, then
// copy the result to the start of the caller's buffer.
template <typename Convert>
unsigned convertFile(const char* path, char* buffer, unsigned size, Convert convert) {
  if (path == nullptr || buffer == nullptr) return 0;
  // The buffer must hold the complete text, even though the binary is smaller; a longer file reads
  // as 0 and the conversion fails.
  const unsigned textLength = KELFileSystem::ReadBinaryFileIntoBuffer(path, buffer, size);
  if (textLength == 0) return 0;
  // Two digits of text make at most one byte, so the text length plus a header is ample room.
  std::vector<char> binary(std::size_t(textLength) + FIRMWARE_BLOCK_HEADER_SIZE);
  const unsigned written =
      convert(buffer, textLength, binary.data(), static_cast<unsigned>(binary.size()));
  // Checked against the caller's size again, because the temporary area can be larger than the
  // buffer.
  if (written == 0 || written > size) return 0;
  std::memcpy(buffer, binary.data(), written);
  return written;
}

}  // namespace

// Returns the size in bytes, 0 for an empty file, or -1 when it cannot be opened or measured or
// does not fit an int.
int KELFileSystem::GetBinaryFileSize(const char* path) {
  if (path == nullptr) return -1;
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return -1;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file.get());
  if (end < 0 || end > INT_MAX) return -1;
  return static_cast<int>(end);
}

unsigned KELFileSystem::ReadBinaryFileIntoBuffer(const char* path, char* buffer, unsigned size) {
  if (path == nullptr || (buffer == nullptr && size > 0)) return 0;
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return 0;
  std::size_t count = 0;
  while (count < size) {
    const std::size_t got = std::fread(buffer + count, 1, size - count, file.get());
    // Either the end of the file or an error; ferror below tells them apart.
    if (got == 0) break;
    count += got;
  }
  if (std::ferror(file.get())) return 0;
  // With the buffer full, one more byte shows that the file is longer. It is refused rather than
  // cut off.
  if (std::fgetc(file.get()) != EOF) return 0;  // longer than the buffer
  return static_cast<unsigned>(count);
}

// Joins two hex digits into a byte: "3F" gives 3 * 16 + 15 = 63. Letters must be upper case, as 55
// is what takes 'A' (65) to 10. Characters are not checked.
unsigned char KELFileSystem::HexToBin(unsigned char high, unsigned char low) {
  auto digit = [](unsigned char c) -> unsigned {
    return (c >= '0' && c <= '9') ? unsigned(c - '0') : unsigned(c) - 55u;
  };
  return static_cast<unsigned char>(digit(high) * 16u + digit(low));
}

// Converts eight digits to four bytes with the bit order of the word reversed, and carries the
// running CRC over the bytes as stored. Since the low byte is stored first, each byte keeps its
// place and only its bits are mirrored: "01000000" becomes 80 00 00 00.
int KELFileSystem::ReverseWordHexOut(const char* text, char* out, unsigned* crc) {
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i)
    word = (word << 8) | HexToBin(static_cast<unsigned char>(text[2 * i]),
                                  static_cast<unsigned char>(text[2 * i + 1]));
  std::uint32_t reversed = 0;
  for (int bit = 0; bit < 32; ++bit)
    if (word & (1u << bit)) reversed |= 1u << (31 - bit);
  for (int i = 0; i < 4; ++i) {
    const unsigned char byte = static_cast<unsigned char>(reversed >> (8 * i));
    out[i] = static_cast<char>(byte);
    *crc = FirmwareCrc32Update(*crc, byte);
  }
  return static_cast<int>(reversed);
}

unsigned KELFileSystem::ConvertHexOutFileToBinary(const char* text, unsigned length, char* out,
                                                  unsigned size, bool reverse, bool header) {
  if (text == nullptr || out == nullptr) return 0;
  unsigned char* const bytes = reinterpret_cast<unsigned char*>(out);
  // A buffer too small for the header gets none, and the data then starts at offset 0.
  const bool withHeader = header && size >= FIRMWARE_BLOCK_HEADER_SIZE;
  std::size_t pos = 0;
  unsigned crc = FIRMWARE_CRC32_INITIAL;
  if (withHeader) {
    std::memset(bytes, 0, FIRMWARE_BLOCK_HEADER_SIZE);
    pos = FIRMWARE_BLOCK_HEADER_SIZE;
  }

  for (std::size_t at = 0; at < length;) {
    const Line line = lineAt(text, at, length);
    at = line.next;
    const char* record = text + line.begin;
    const std::size_t chars = line.end - line.begin;
    if (chars == 0) continue;
    // ':' count(2) address(4) type(2) data checksum(2)
    if (chars < 11 || record[0] != ':') return 0;
    // Only the type field is looked at, so the upper address it carries has no effect on where
    // data goes.
    if (record[7] == '0' && record[8] == '4') continue;  // extended address: not data

    const char* data = record + 9;
    // The 11 characters of framing are taken off. An end record has nothing else, so it yields 0
    // digits and adds no bytes.
    const std::size_t digits = chars - 11;
    if (digits > kMaxHexOutDataDigits) return 0;
    // Reversal works on whole 32-bit words, hence multiples of eight digits; plain data needs only
    // full bytes.
    if (digits % (reverse ? 8 : 2) != 0) return 0;
    // pos never exceeds size, so the subtraction cannot wrap. A record of 32 digits needs 16 free
    // bytes.
    if (digits / 2 > size - pos) return 0;  // would run past the image
    if (reverse) {
      for (std::size_t k = 0; k < digits; k += 8, pos += 4)
        ReverseWordHexOut(data + k, out + pos, &crc);
    } else {
      for (std::size_t k = 0; k < digits; k += 2) {
        const unsigned char byte =
            HexToBin(static_cast<unsigned char>(data[k]), static_cast<unsigned char>(data[k + 1]));
        bytes[pos++] = byte;
        crc = FirmwareCrc32Update(crc, byte);
      }
    }
  }

  if (withHeader) {
    // The order matters: the last CRC covers the first 28 header bytes, so the data length and
    // data CRC must be in place before it is taken.
    FirmwareBlockSetWord(bytes, 3, static_cast<std::uint32_t>(pos - FIRMWARE_BLOCK_HEADER_SIZE));
    FirmwareBlockSetWord(bytes, 4, crc);
    FirmwareBlockSetWord(bytes, 7, FirmwareCrc32(bytes, 28));
  }
  return static_cast<unsigned>(pos);
}

unsigned KELFileSystem::ConvertHexOutFileToBinary(const char* path, char* buffer, unsigned size,
                                                  bool reverse, bool header) {
  return convertFile(
      path, buffer, size,
      [reverse, header](const char* text, unsigned length, char* out, unsigned room) {
        return ConvertHexOutFileToBinary(text, length, out, room, reverse, header);
      });
}

unsigned KELFileSystem::ConvertSRecordFileToBinary(const char* text, unsigned length, char* out,
                                                   unsigned size) {
  if (text == nullptr || out == nullptr) return 0;
  unsigned char* const bytes = reinterpret_cast<unsigned char*>(out);

  // The first data record fixes the address width for the whole file.
  std::size_t at = 0;
  // Anything ahead of the first S2 or S3 record, such as an S0 header, is passed over.
  while (at + 1 < length && !(text[at] == 'S' && (text[at + 1] == '2' || text[at + 1] == '3')))
    ++at;
  if (at + 1 >= length) return 0;
  const std::size_t addressBytes = text[at + 1] == '2' ? 3 : 4;

  std::size_t pos = 0;
  while (at < length) {
    const std::size_t lineEnd = lineAt(text, at, length).end;
    // 'S' kind(1) count(2) address data checksum
    if (lineEnd - at < 4) return 0;
    const int count = HexToBin(static_cast<unsigned char>(text[at + 2]),
                               static_cast<unsigned char>(text[at + 3]));
    // The count includes the address and the checksum. In an S2 record with count "14" (20) that
    // leaves 20 - 1 - 3 = 16 data bytes. An S8 end record with count 4 leaves 0 and adds nothing.
    const int dataBytes = count - 1 - static_cast<int>(addressBytes);
    if (dataBytes > 0) {
      // Skips the four characters of kind and count, then two digits per address byte: 10
      // characters for S2, 12 for S3.
      const std::size_t dataStart = at + 4 + 2 * addressBytes;
      if (dataStart + 2 * std::size_t(dataBytes) > lineEnd)
        return 0;                                         // record shorter than its count
      if (std::size_t(dataBytes) > size - pos) return 0;  // would run past the image
      for (int k = 0; k < dataBytes; ++k)
        bytes[pos++] = HexToBin(static_cast<unsigned char>(text[dataStart + 2 * k]),
                                static_cast<unsigned char>(text[dataStart + 2 * k + 1]));
    }
    // On to the next record.
    std::size_t next = at + 1;
    while (next < length && text[next] != 'S') ++next;
    at = next;
  }
  return static_cast<unsigned>(pos);
}

unsigned KELFileSystem::ConvertSRecordFileToBinary(const char* path, char* buffer, unsigned size) {
  return convertFile(path, buffer, size,
                     [](const char* text, unsigned length, char* out, unsigned room) {
                       return ConvertSRecordFileToBinary(text, length, out, room);
                     });
}

// Appends every entry, "." and ".." included, to names. Each string comes from malloc and has to
// be released by the caller with free. Names over kMaxListedName characters are cut.
int KELFileSystem::GetFileList(const char* directory, std::list<char*>& names) {
  if (directory == nullptr) return EINVAL;
  ACE_DIR* dir = ACE_OS::opendir(directory);
  if (dir == nullptr) return errno != 0 ? errno : ENOENT;
  while (ACE_DIRENT* entry = ACE_OS::readdir(dir)) {
    const std::size_t length = strnlen(entry->d_name, kMaxListedName);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) continue;
    std::memcpy(copy, entry->d_name, length);
    copy[length] = '\0';
    names.push_back(copy);
  }
  ACE_OS::closedir(dir);
  return 0;
}

// Removes the entries of a directory other than name. A return of 0 means that the directory could
// be listed, not that each unlink succeeded.
int KELFileSystem::DeleteAllFilesExcept(const char* directory, const char* name) {
  if (directory == nullptr || name == nullptr) return EINVAL;
  std::list<char*> names;
  const int result = GetFileList(directory, names);
  if (result != 0) return result;
  std::string prefix(directory);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (char* entry : names) {
    const bool special = std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0;
    if (!special && std::strcmp(entry, name) != 0) ACE_OS::unlink((prefix + entry).c_str());
    // Done for every entry, kept or removed, since the list owns none of its strings.
    std::free(entry);
  }
  return 0;
}
