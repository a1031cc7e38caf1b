#include "KELFile.h"

#include <utility>

KELFile::KELFile(std::string path) : m_path(std::move(path)) {}

KELFile::~KELFile() {
  if (m_file) std::fclose(m_file);
}

bool KELFile::Open() {
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  m_lastOp = LastOp::None;
  m_file = std::fopen(m_path.c_str(), "r+b");
  if (!m_file) return false;
  int r = m_bufferSize >= 1
              ? std::setvbuf(m_file, nullptr, _IOFBF, static_cast<size_t>(m_bufferSize))
              : std::setvbuf(m_file, nullptr, _IONBF, 0);
  if (r != 0) {
    std::fclose(m_file);
    m_file = nullptr;
    return false;
  }
  return true;
}

int KELFile::FileDescriptor() const { return m_file ? fileno(m_file) : -1; }

bool KELFile::Close() {
  if (!m_file) return false;
  int r = std::fclose(m_file);
  m_file = nullptr;
  return r == 0;
}

bool KELFile::Reset() { return Open(); }

// A C stream that switches between reading and writing needs a flush or a
// seek in between; without it the transfer's result is undefined.
void KELFile::SwitchTo(LastOp op) {
  if (m_lastOp == LastOp::Write && op == LastOp::Read) std::fflush(m_file);
  if (m_lastOp == LastOp::Read && op == LastOp::Write) std::fseek(m_file, 0, SEEK_CUR);
  m_lastOp = op;
}

int KELFile::Send(const unsigned char* data, unsigned int length) {
  if (!m_file) return -1;
  SwitchTo(LastOp::Write);
  return static_cast<int>(std::fwrite(data, 1, length, m_file));
}

int KELFile::Receive(unsigned char* buffer, unsigned int length) {
  if (!m_file) return -1;
  SwitchTo(LastOp::Read);
  int attempts = m_timeout > 1 ? m_timeout : 1;
  for (int i = 0; i < attempts; ++i) {
    // Data may have arrived since the last read hit the end.
    std::clearerr(m_file);
    size_t n = std::fread(buffer, 1, length, m_file);
    if (n > 0) return static_cast<int>(n);
  }
  return -1;
}

void KELFile::FlushInputBuffer() {
  if (m_file) std::fflush(m_file);
}
