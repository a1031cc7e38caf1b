#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KELAsciiDevice.h"
#include "RS232_Handler.h"
#include "StampedLines.h"

namespace rs232handlertest_cpp {

namespace {

// The device's parser, scripted: answers every request with a code and a
// text, and may claim a longer text than it wrote.
class ScriptedDevice : public KELAsciiDevice {
 public:
  struct Answer {
    KEL_Error code;
    std::string text;
    uint32_t claimedLength;  // 0: the text's own length
  };

  void answer(Answer a) {
    std::lock_guard<std::mutex> g(m_);
    answer_ = std::move(a);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

  KEL_Error ProcessAsciiMessage(const char* request, uint32_t length, char* reply,
                                uint32_t* replyLength) override {
    std::lock_guard<std::mutex> g(m_);
    // The request arrives terminated, and its length matches.
    requests_.emplace_back(request);
    EXPECT_EQ(std::strlen(request), length);
    EXPECT_EQ(*replyLength, 0u);
    size_t n = std::min<size_t>(answer_.text.size(), kReplyBufferSize);
    std::memcpy(reply, answer_.text.data(), n);
    *replyLength = answer_.claimedLength ? answer_.claimedLength : static_cast<uint32_t>(n);
    return answer_.code;
  }

 private:
  std::mutex m_;
  Answer answer_{None, "", 0};
  std::vector<std::string> requests_;
};

// A pseudo-terminal pair standing in for the serial line: the handler opens
// the slave's device file, the test talks on the master.
class SerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);  // a serial line passes bytes unchanged
    tcsetattr(slave_, TCSANOW, &t);
    path_ = ttyname(slave_);
    handler_ = std::make_unique<RS232_Handler>(path_, &device_);
    handler_->reactor(&reactor_);
    ASSERT_TRUE(handler_->Open());
    loop_ = std::thread([this] {
      reactor_.owner(ACE_Thread::self());
      reactor_.run_reactor_event_loop();
    });
  }
  void TearDown() override {
    if (handler_) handler_->Close();
    if (loop_.joinable()) loop_.join();
    handler_.reset();
    close(master_);
    close(slave_);
  }

  // Sends a request and reads the answer up to and including its carriage
  // return.
  std::string Exchange(const std::string& request) {
    EXPECT_EQ(write(master_, request.data(), request.size()), ssize_t(request.size()));
    std::string got;
    char buf[2048];
    while (got.empty() || got.back() != '\r') {
      pollfd p{master_, POLLIN, 0};
      // A guard against a hang, not a timing check.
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
  std::string path_;
  ScriptedDevice device_;
  ACE_Reactor reactor_;
  std::unique_ptr<RS232_Handler> handler_;
  std::thread loop_;
};

}  // namespace

TEST_F(SerialPort, AnswersOkTextOrCodeAndText) {
  struct Case {
    const char* name;
    ScriptedDevice::Answer answer;
    std::string expected;
  } cases[] = {
      {"no text", {None, "", 0}, "OK\r"},
      {"text", {None, "KEL,X5,0042,1.07", 0}, "KEL,X5,0042,1.07\r"},
      {"illegal parameter", {KEL_IllegalParameter, "", 0}, "-224,\"Illegal parameter value\"\r"},
      {"not supported 19", {KEL_NotSupported, "", 0}, "19,\"Command not yet supported\"\r"},
      {"not supported -913", {KEL_NotYetSupported, "", 0}, "-913,\"Command not yet supported\"\r"},
      {"not collected",
       {KEL_DataNotCollected, "", 0},
       "-401,\"Requested data not yet collected\"\r"},
      {"undefined header", {KEL_UndefinedHeader, "", 0}, "-113,\"Undefined header\"\r"},
      {"other code", {KEL_Busy, "", 0}, "-311,\"Command error\"\r"},
      {"code with text",
       {KEL_IllegalParameter, "range is 0 to 10", 0},
       "-224,\"range is 0 to 10\"\r"},
  };
  int served = 0;
  for (const Case& c : cases) {
    device_.answer(c.answer);
    EXPECT_EQ(Exchange(std::string("REQ:") + c.name + "\n"), c.expected) << c.name;
    ++served;
  }
  // Each request reached the parser as sent, one read each.
  std::vector<std::string> requests = device_.requests();
  ASSERT_EQ(requests.size(), size_t(served));
  EXPECT_EQ(requests[0], "REQ:no text\n");
}

TEST_F(SerialPort, LongAnswersAreCutToTheBuffer) {
  // A full buffer of text: 1019 bytes of it and the carriage return.
  std::string full(1020, 'a');
  full[1018] = 'b';
  full[1019] = 'c';
  device_.answer({None, full, 0});
  std::string got = Exchange("FULL?\n");
  ASSERT_EQ(got.size(), 1020u);
  EXPECT_EQ(got.substr(0, 1019), full.substr(0, 1019));
  EXPECT_EQ(got.back(), '\r');

  // A parser that claims more than the buffer holds: reported, and the error
  // answer still fits in 1020 bytes.
  device_.answer({KEL_IllegalParameter, std::string(1020, 'e'), 5000});
  testsupport::captureStderr();
  got = Exchange("OVER?\n");
  std::string err = testsupport::capturedStderr();
  EXPECT_NE(("\n" + testsupport::unstamped(err)).find("\nBug in device ASCII handler -- buffer overrun!\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(got.size(), 1020u);
  EXPECT_EQ(got.substr(0, 6), "-224,\"");
  EXPECT_EQ(got.substr(6, 1013), std::string(1013, 'e'));
  EXPECT_EQ(got.back(), '\r');

  // And the next request is served as usual.
  device_.answer({None, "", 0});
  EXPECT_EQ(Exchange("NEXT\n"), "OK\r");
}

TEST_F(SerialPort, CloseEndsTheLoopAndUnregisters) {
  device_.answer({None, "", 0});
  EXPECT_EQ(Exchange("PING\n"), "OK\r");
  EXPECT_TRUE(handler_->Close());
  loop_.join();
  EXPECT_EQ(handler_->get_handle(), ACE_INVALID_HANDLE);
  EXPECT_EQ(reactor_.find_handler(slave_), nullptr);
}

TEST(RS232Handler, OpenNeedsAReactorAndAFile) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct Quiet : KELAsciiDevice {
    KEL_Error ProcessAsciiMessage(const char*, uint32_t, char*, uint32_t*) override { return None; }
  } device;
  RS232_Handler noReactor(ttyname(slave), &device);
  EXPECT_FALSE(noReactor.Open());
  EXPECT_EQ(noReactor.get_handle(), ACE_INVALID_HANDLE);

  ACE_Reactor reactor;
  RS232_Handler noFile("/nonexistent/ttyS9", &device);
  noFile.reactor(&reactor);
  EXPECT_FALSE(noFile.Open());
  close(master);
  close(slave);
}

}  // namespace rs232handlertest_cpp
