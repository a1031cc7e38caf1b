// Shared pieces of the system model tests: a temporary directory for system
// descriptions, the networked stand-in models, and a plain node with
// sub-device slots that counts the live objects.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "FakeDeviceX5.h"
#include "KELChannel.h"
#include "KELHardware.h"
#include "KELSystem.h"
#include "StubNode.h"
#include "TempDir.h"

namespace systemtest {

namespace fs = std::filesystem;

class TreeNode : public StubNode {
 public:
  TreeNode(const char* name, unsigned slots, KELHardware* parent = nullptr)
      : StubNode(name, KEL_SerialLoop, parent, slots) {
    ++live();
  }
  ~TreeNode() override {
    Shutdown();
    --live();
  }
  static std::atomic<int>& live() {
    static std::atomic<int> s_live{0};
    return s_live;
  }
  // Adds a child in the first free slot.
  TreeNode* child(const char* name, unsigned slots = 0) {
    auto* node = new TreeNode(name, slots, this);
    for (unsigned i = 0; i < GetSubDevices().size(); ++i)
      if (AddSubDevice(node, i)) return node;
    AddSubDevice(node);
    return node;
  }

  DeviceID deviceID() override { return DeviceID(); }
};

class SystemFixture : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = testsupport::makeTempDir("systemtest"); }
  void TearDown() override {
    KELChannel::ClearKELChannelCollection();
    fs::remove_all(m_dir);
  }

  std::string write(const std::string& text, const std::string& name = "system.xml") {
    fs::path path = m_dir / name;
    std::ofstream(path) << text;
    return path.string();
  }

  fakex5::Models m_models;
  fs::path m_dir;
};

}  // namespace systemtest
