// What a test captured of its standard output or error (GoogleTest's
// capture), from and to the moments the log's writer, a thread of its own,
// has written every line logged so far.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "LogQueue.h"

namespace testsupport {

// A capture begins once what was logged before it is written: a line queued
// earlier must not land in it.
inline void captureStdout() {
  devctl::DrainLog(std::chrono::seconds(30));
  ::testing::internal::CaptureStdout();
}

inline void captureStderr() {
  devctl::DrainLog(std::chrono::seconds(30));
  ::testing::internal::CaptureStderr();
}

inline std::string capturedStdout() {
  devctl::DrainLog(std::chrono::seconds(30));
  return ::testing::internal::GetCapturedStdout();
}

inline std::string capturedStderr() {
  devctl::DrainLog(std::chrono::seconds(30));
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace testsupport
