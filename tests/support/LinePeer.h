// A child process spoken to line by line over pipes: python3 peers that play
// an instrument, socat relays. Its first line usually tells its port.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class LinePeer {
 public:
  // argv[0] is the program's path; the child's stderr is the test's. With a
  // workDir the child runs there.
  explicit LinePeer(const std::vector<std::string>& argv, const std::string& workDir = "");
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // Writes one line (a newline is added): false when the child is gone.
  bool send(const std::string& line);
  // The next line without its newline; "timeout" or "closed" otherwise.
  std::string readLine(double timeoutSeconds = 30);
  // send, then readLine.
  std::string call(const std::string& line, double timeoutSeconds = 30);
  // Ends the child at once (SIGKILL) and reaps it.
  void kill();
  int pid() const { return m_pid; }

 private:
  int m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

// A JSON string literal of text, every byte outside printable ASCII escaped.
std::string jsonString(const std::string& text);
// Bytes of a text of hexadecimal digits pairs ("41420d" is "AB\r").
std::string fromHex(const std::string& hex);
// A script of the test tree run by the system's python3.
std::vector<std::string> pythonScript(const std::string& relativePath,
                                      const std::vector<std::string>& args);

}  // namespace testsupport
