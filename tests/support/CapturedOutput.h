// What a test captured of its standard output or error (GoogleTest's
// capture), once the log's writer, a thread of its own, has written every
// line logged so far.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "LogQueue.h"

namespace testsupport {

inline std::string capturedStdout() {
  devctl::DrainLog(std::chrono::seconds(30));
  return ::testing::internal::GetCapturedStdout();
}

inline std::string capturedStderr() {
  devctl::DrainLog(std::chrono::seconds(30));
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace testsupport
