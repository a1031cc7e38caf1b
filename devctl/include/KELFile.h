#ifndef DEVCTL_KELFILE_H
#define DEVCTL_KELFILE_H

// A byte stream over an existing file or device file, opened for reading and
// writing in binary mode. The time-out counts read attempts, not time.

#include <cstdio>
#include <string>

#include "KELDataStream.h"

class KELFile : public KELDataStream {
 public:
  explicit KELFile(std::string path);
  ~KELFile() override;

  bool Open() override;
  bool Close() override;  // false when nothing is open
  bool Reset() override;
  int Send(const unsigned char* data, unsigned int length) override;
  // -1 when not open or when max(1, time-out) reads brought nothing.
  int Receive(unsigned char* buffer, unsigned int length) override;
  void FlushInputBuffer() override;
  int GetBufferSize() override { return m_bufferSize; }
  int GetTimeout() override { return m_timeout; }
  void SetBufferSize(int size) override { m_bufferSize = size; }
  void SetTimeout(int attempts) override { m_timeout = attempts; }

 protected:
  // The open file's descriptor, for event demultiplexers; -1 when closed.
  int FileDescriptor() const;

 private:
  enum class LastOp { None, Read, Write };
  void SwitchTo(LastOp op);

  std::string m_path;
  std::FILE* m_file = nullptr;
  int m_bufferSize = 0;
  int m_timeout = 0;
  LastOp m_lastOp = LastOp::None;
};

#endif
