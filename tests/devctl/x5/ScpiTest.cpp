// The text commands of a networked device, served on a serial line: a
// pseudo-terminal pair stands in for the line, RS232_Handler frames the
// requests and answers as on the device.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KELDeviceX5.h"
#include "RS232_Handler.h"

namespace scpitest_cpp {

namespace {

// A device that is not started: its own values and events are all the
// interpreter reads; the model's commands echo their tokens.
class TextDevice : public KELDeviceX5 {
 public:
  TextDevice() : KELDeviceX5("10.1.2.3", "R36_7", KEL_R36, 1, nullptr, nullptr) {}
  void Log(const char* text) { LogEvent(DeviceEventInformation, text); }
  void SetVersions() {
    // The loop thread is already serving the line when a test calls this, so the fields are
    // written under the identity lock.
    std::lock_guard<std::mutex> g(m_identityLock);
    // The *idn? answer shows the low three bytes of a version, one number each: 0x01020304 appears
    // as 2.3.4 and 0x00000100 as 0.1.0. Distinct bytes make a swapped order visible.
    m_osVersion.major = 0x01020304;
    m_rtpVersion.major = 0x00010203;
    m_fpgaVersion.major = 0x00000100;
    m_secondaryFpgaVersion.major = 0;
    m_hardwareVersion = 3;
  }
  KEL_Error ProcessDeviceSpecificAsciiMessage(const std::vector<const char*>& tokens, char* reply,
                                              unsigned replySize, unsigned* replyLength) override {
    // The bar between tokens shows where the interpreter split the text, so a quoted "two words"
    // can be told from two tokens.
    std::string joined;
    for (const char* t : tokens) joined += std::string(joined.empty() ? "" : "|") + t;
    *replyLength =
        static_cast<unsigned>(std::snprintf(reply, replySize, "model:%s", joined.c_str()));
    return None;
  }
};

class SerialText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t;
    tcgetattr(slave_, &t);
    // Raw mode turns off echo and the translation of line ends. Otherwise the terminal would send
    // requests back to the master side and could alter the '\r' that ends an answer.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    handler_ = std::make_unique<RS232_Handler>(ttyname(slave_), &device_);
    handler_->reactor(&reactor_);
    ASSERT_TRUE(handler_->Open());
    loop_ = std::thread([this] {
      // An ACE reactor runs its event loop only for the thread that owns it, and this one was
      // constructed on the test's thread, so the loop thread takes ownership first.
      reactor_.owner(ACE_Thread::self());
      reactor_.run_reactor_event_loop();
    });
  }
  void TearDown() override {
    // The handler is closed before the join but destroyed only after it, so the loop thread cannot
    // still be using a destroyed handler. Both are checked first because SetUp may have stopped at
    // a failed assertion before creating them.
    if (handler_) handler_->Close();
    if (loop_.joinable()) loop_.join();
    handler_.reset();
    close(master_);
    close(slave_);
  }
  std::string Exchange(const std::string& request) {
    EXPECT_EQ(write(master_, request.data(), request.size()), ssize_t(request.size()));
    std::string got;
    char buf[2048];
    // An answer can arrive in several pieces, so reading goes on until the closing '\r'.
    while (got.empty() || got.back() != '\r') {
      pollfd p{master_, POLLIN, 0};
      // Gives up after 20 seconds without data, or on a poll error, and returns what has arrived,
      // so a missing answer fails the test instead of hanging it.
      if (poll(&p, 1, 20000) <= 0) {
        ADD_FAILURE() << "no answer to " << request;
        break;
      }
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }

  int master_ = -1, slave_ = -1;
  TextDevice device_;
  ACE_Reactor reactor_;
  std::unique_ptr<RS232_Handler> handler_;
  std::thread loop_;
};

}  // namespace

TEST_F(SerialText, CommonAndSystemCommands) {
  device_.SetVersions();
  device_.Log("first event");
  device_.Log("second event");
  // The cases run in order on one device, because reading an event removes it: the count is 2,
  // then 1 after the first event is read, and *ERR? finds nothing once the second is gone.
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"*idn?\n", "VANTORLAB,R36_7-REV3,0000000000,3.6.7(2.3.4/1.2.3/0.1.0/0.0.0)\r"},
      {"SYST:ERR:COUN?\n", "2\r"},
      {"SYST:ERR?\n", "first event\r"},
      {"SYSTEM:ERROR:COUNT?\n", "1\r"},
      {"syst:err:next?\n", "second event\r"},
      {"*ERR?\n", "0,\"No error\"\r"},
      {"SYST:VERS?\n", "1999.0\r"},
      {"SYST:SERIAL?\n", "0000000000\r"},
      {"SYSTEM:COMMUNICATION:IP 10.0.0.300\n", "-224,\"Invalid IP address.\"\r"},
      {"SYST:COMM:IP?\n", "10.1.2.3\r"},
      {"SYST:COMM:NETMASK?\n", "255.255.255.0\r"},
      {"SYST:COMM:IPMODE?\n", "Static\r"},
      {"SYST:COMM:IPMODE Auto\n", "-224,\"IPMODE must be DHCP or Static.\"\r"},
      {"SYST:COMM:TIMEOUT?\n", "19,\"Command not yet supported\"\r"},
      {"SYST:COMM:IP\n", "-113,\"Undefined header\"\r"},
      {"SYST:BOGUS\n", "-113,\"Undefined header\"\r"},
      {"*RST\n", "19,\"Command not yet supported\"\r"},
      {"*OPC?\n", "-113,\"Undefined header\"\r"},
      {"&X\n", "-113,\"Undefined header\"\r"},
      {"   \n", "-113,\"Undefined header\"\r"},
      // Everything else is the model's, with its tokens; quotes keep a run whole.
      {"SYSTEM\n", "model:SYSTEM\r"},
      {"CONF:NAME 'two words' \"a:b\"\n", "model:CONF|NAME|two words|a:b\r"},
      {"*RCL 3\n", "model:*RCL|3\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.request), c.answer) << c.request;
}

}  // namespace scpitest_cpp
