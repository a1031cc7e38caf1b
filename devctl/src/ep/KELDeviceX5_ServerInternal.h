#ifndef DEVCTL_EP_KELDEVICEX5_SERVERINTERNAL_H
#define DEVCTL_EP_KELDEVICEX5_SERVERINTERNAL_H

// What the KELDeviceX5_Server*.cpp files share and no other file uses: the
// generic commands' codes as loop messages, the progress lines, and the
// process-wide test hooks (defined with the life cycle).

#include <chrono>
#include <cstdio>
#include <mutex>

#include "KELDeviceX5_Server.h"
#include "LogStamp.h"

namespace devctl::x5server {

// The device's progress lines, each with its time.
template <class... Args>
void progress(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  devctl::WriteStampedLine(stdout, text);
}

// Generic commands, as loop messages on the device.
enum : unsigned char {
  kCmdAbortOnLoop = 208,
  kCmdInitiateOnLoop = 214,
  kCmdSetMemoryChannelValue = 239,
  kCmdSetRegisterContents = 242,
  kCmdSetIPConfiguration = 244,
  kCmdAbortMap = 245,
  kCmdSetLoopAddress = 247,
  kCmdInitiate = 249,
  kCmdAbort = 250,
  kCmdConfigureXML = 251,
  kCmdUploadMap = 252,
  kCmdArmMap = 253,
  kCmdInitiateMap = 254,
  kCmdClearError = 255,
  kCmdBoardEchoOff = 193,
  kCmdBoardList = 194,
};

// The test hooks of KELDeviceX5_Server (SetErasePause, SetClock), each read
// and written under HookLock.
std::mutex& HookLock();
std::chrono::milliseconds& ErasePause();
KELDeviceX5_Server::Clock& TheClock();
KELDeviceX5_Server::Sleep& TheSleep();

}  // namespace devctl::x5server

#endif
