#ifndef DEVCTL_KELFILESYSTEM_H
#define DEVCTL_KELFILESYSTEM_H

// Static file operations for firmware images: binary reads, S-record and
// hex-out text images turned into binary ones (optionally wrapped in the
// firmware block header of FirmwareBlock.h), directory listing and clean-up.
// Failures are reported by result only: -1 (size), 0 (reads, conversions),
// the system error number (directory operations).

#include <list>

class KELFileSystem {
 public:
  KELFileSystem() = delete;

  // Size of the file in bytes; -1 when it cannot be opened.
  static int GetBinaryFileSize(const char* path);

  // Reads the whole file into `buffer`: its byte count when it holds at most
  // `size` bytes, 0 when it is longer or cannot be opened. Never writes more
  // than `size` bytes.
  static unsigned ReadBinaryFileIntoBuffer(const char* path, char* buffer, unsigned size);

  // Two hex digits (upper case) to one byte.
  static unsigned char HexToBin(unsigned char high, unsigned char low);

  // Reads 8 hex digits as a word, reverses its 32 bits, writes it to `out`
  // least significant byte first, folds those 4 bytes into *crc and returns
  // the reversed word.
  static int ReverseWordHexOut(const char* text, char* out, unsigned* crc);

  // Hex-out (Intel HEX layout, records concatenated in file order) to binary.
  // With `header` and room for it, the output starts with a firmware block
  // header. With `reverse`, every data word is bit-reversed. Returns the bytes
  // written (header included), 0 for a malformed image or one that does not
  // fit the output.
  static unsigned ConvertHexOutFileToBinary(const char* text, unsigned length, char* out,
                                            unsigned size, bool reverse, bool header);
  static unsigned ConvertHexOutFileToBinary(const char* path, char* buffer, unsigned size,
                                            bool reverse, bool header);

  // S2/S3 records to binary, data concatenated in file order. Returns the
  // bytes written, 0 for a malformed image or one that does not fit.
  static unsigned ConvertSRecordFileToBinary(const char* text, unsigned length, char* out,
                                             unsigned size);
  static unsigned ConvertSRecordFileToBinary(const char* path, char* buffer, unsigned size);

  // Deletes every file of `directory` but `name`; "." and ".." are never
  // touched. 0, or the system error number when the directory cannot be read.
  static int DeleteAllFilesExcept(const char* directory, const char* name);

  // Appends the name of every entry of `directory` ("." and ".." included) as
  // a malloc'ed copy of at most 500 characters that the caller frees with
  // free(). 0, or the system error number when the directory cannot be read.
  static int GetFileList(const char* directory, std::list<char*>& names);
};

#endif
