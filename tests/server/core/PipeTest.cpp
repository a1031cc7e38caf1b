// Channel pipes: values copied from channel to channel, into and out of the
// sub-wires of an XML-defined IDevice, refused writes and cycles.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Eventually.h"
#include "LogLines.h"
#include "PipeFixture.h"
#include "core/PropertyChannel.h"
#include "core/wire.h"
#include "core/writequeues.h"
#include "idevices/ChannelPipe.h"
#include "idevices/XMLAOIDevice.h"

namespace pipetest {
namespace pipetest_cpp {
namespace {

// Counts what reaches it through its wires.
class pipedevice : public XMLAOIDevice {
 public:
  explicit pipedevice(const XMLNode& node) : XMLAOIDevice(node) {
    addNewWire("analog_out_setpoint", [this] { ++m_sets; });
  }
  void onWireSet() override { ++m_wireSets; }
  std::atomic<int> m_sets{0};
  std::atomic<int> m_wireSets{0};
};

VantorDDS::PropertyValue floatValue(float f) {
  VantorDDS::PropertyValue v;
  v.floatValue(f);
  return v;
}

class PipeTest : public MemblockEngineFixture {
 protected:
  // Every memory block cell kind, out channels o* and in channels i*.
  void loadCells() {
    load(R"(<channel name="oa1" wire="analog_out_1"/><channel name="oa2" wire="analog_out_2"/>
            <channel name="oa3" wire="analog_out_3"/>
            <channel name="oi1" wire="int_out_1"/><channel name="oi2" wire="int_out_2"/>
            <channel name="od1" wire="digital_out_1"/><channel name="od2" wire="digital_out_2"/>
            <channel name="os1" wire="string_out_1"/><channel name="os2" wire="string_out_2"/>
            <channel name="ov" wire="variant_out_1"/>
            <channel name="ia1" wire="analog_in_1"/><channel name="ii1" wire="int_in_1"/>
            <channel name="id1" wire="digital_in_1"/><channel name="is1" wire="string_in_1"/>)");
  }

  // Builds the device of element and connects its pipes; returns how many
  // pipes that made.
  size_t connect(const std::string& element) {
    m_xml = XMLNode::parseString(element.c_str());
    m_device = std::make_shared<pipedevice>(m_xml);
    const size_t before = ChannelPipe::s_pipes.size();
    m_device->initialize();
    return ChannelPipe::s_pipes.size() - before;
  }

  XMLNode m_xml;
  std::shared_ptr<pipedevice> m_device;
};

TEST_F(PipeTest, CopiesEachKindOfValueIntoTheDestinationSetPoint) {
  loadCells();
  struct kindcase {
    const char* source;
    const char* destination;
    VantorDDS::PropertyValue value;
  };
  VantorDDS::PropertyValue i, b, s, seq;
  i.intValue(-42);
  b.booleanValue(true);
  s.stringValue("open");
  seq.floatValueSeq(VantorDDS::FloatSeq{1.5f, 2.5f});
  const kindcase cases[] = {{"ia1", "oa1", floatValue(3.25f)},
                            {"ii1", "oi1", i},
                            {"id1", "od1", b},
                            {"is1", "os1", s},
                            {"oa2", "ov", seq}};
  std::string pipes;
  for (const kindcase& c : cases)
    pipes +=
        std::string("<pipe source=\"") + c.source + "\" destination=\"" + c.destination + "\"/>";
  ASSERT_EQ(connect("<idev name=\"copies\">" + pipes + "</idev>"), 5u);

  for (const kindcase& c : cases) {
    SCOPED_TRACE(c.source);
    recorder seen;
    channel(c.destination)->addClientHandler(&seen);
    channel(c.source)->update(c.value);
    // The memory block echoes the write, so the destination's value shows it
    // once: the pipe wrote exactly once.
    EXPECT_TRUE(channel(c.destination)->setPoint() == c.value);
    ASSERT_EQ(seen.count(c.destination), 1u);
    EXPECT_TRUE(seen.all()[0].value == c.value);
    channel(c.destination)->removeClientHandler(&seen);
  }
}

TEST_F(PipeTest, PipesInPipesListsAndDirectlyAreBuiltInDeclarationOrder) {
  loadCells();
  ASSERT_EQ(connect(R"(<idev name="order">
                         <pipes><pipe source="ia1" destination="oa3"/></pipes>
                         <pipe source="ia1" destination="oa1"/>
                         <pipes><pipe source="ia1" destination="oa2"/></pipes>
                         <other><pipe source="ia1" destination="oa2"/></other>
                       </idev>)"),
            3u);
  recorder seen;
  for (const char* name : {"oa1", "oa2", "oa3"}) channel(name)->addClientHandler(&seen);
  channel("ia1")->update(2.0f);
  std::vector<std::string> order;
  for (const auto& s : seen.all()) order.push_back(s.channel);
  // The element's own pipes first, then each `pipes` list in turn.
  EXPECT_EQ(order, (std::vector<std::string>{"oa1", "oa3", "oa2"}));
  for (const char* name : {"oa1", "oa2", "oa3"}) channel(name)->removeClientHandler(&seen);
}

TEST_F(PipeTest, ANamedChannelFeedsASubWireAsAClientWrite) {
  loadCells();
  // The pipe's own attributes become the anonymous channel's.
  ASSERT_EQ(connect(R"(<idev name="intowire">
                         <pipe source="ia1" wire="analog_out_setpoint" limitHigh="10"/>
                         <pipe source="ia1" wire="analog_out_undeclared"/>
                       </idev>)"),
            2u);
  EXPECT_TRUE(m_device->isWireAdded("analog_out_undeclared"));
  auto into = ChannelPipe::s_pipes[ChannelPipe::s_pipes.size() - 2];
  EXPECT_EQ(into->destination()->name(), "");
  EXPECT_EQ(into->destination()->limitHigh(), 10.0f);
  std::string attribute;
  EXPECT_TRUE(into->destination()->attribute("wire", attribute));
  EXPECT_EQ(attribute, "analog_out_setpoint");

  channel("ia1")->update(6.5f);
  EXPECT_EQ(m_device->getWireFloat("analog_out_setpoint", -1.0f), 6.5f);
  EXPECT_EQ(m_device->getWireFloat("analog_out_undeclared", -1.0f), 6.5f);
  EXPECT_EQ(m_device->m_sets.load(), 1);
  EXPECT_EQ(m_device->m_wireSets.load(), 2);
}

TEST_F(PipeTest, AChannelPipedBothWaysBuildsAPipeOutAndAPipeIn) {
  loadCells();
  ASSERT_EQ(connect(R"(<idev name="bothways">
                         <pipe channel="oa1" out_wire="analog_out_setpoint" in_wire="analog_out_back"/>
                       </idev>)"),
            2u);
  auto out = ChannelPipe::s_pipes[ChannelPipe::s_pipes.size() - 2];
  auto in = ChannelPipe::s_pipes.back();
  EXPECT_EQ(out->source(), channel("oa1"));
  EXPECT_EQ(in->destination(), channel("oa1"));

  channel("oa1")->setFloatValue(1.5f);  // echoed by the memory block
  EXPECT_EQ(m_device->getWireFloat("analog_out_setpoint", -1.0f), 1.5f);
  // The anonymous source is updated only by whoever holds it.
  in->source()->update(4.0f);
  EXPECT_EQ(channel("oa1")->floatValue(), 4.0f);
  EXPECT_EQ(m_device->getWireFloat("analog_out_setpoint", -1.0f), 4.0f);
}

TEST_F(PipeTest, AWireAloneJoinsTwoAnonymousChannelsOfThatWire) {
  loadCells();
  ASSERT_EQ(connect(R"(<idev name="wirealone"><pipe wire="int_out_x"/></idev>)"), 1u);
  auto pipe = ChannelPipe::s_pipes.back();
  EXPECT_NE(pipe->source(), pipe->destination());
  EXPECT_EQ(pipe->source()->type(), KEL_ChannelInteger);
  EXPECT_EQ(pipe->destination()->direction(), KEL_ChannelOut);
  VantorDDS::PropertyValue v;
  v.intValue(9);
  pipe->source()->update(v);
  EXPECT_EQ(m_device->getWireInt("int_out_x", 0), 9);
}

TEST_F(PipeTest, BadPipeElementsThrowAndKeepThePipesBuiltBefore) {
  loadCells();
  struct badcase {
    const char* element;
    size_t built;
    const char* message;
  };
  const badcase cases[] = {
      {R"(<idev name="b1"><pipe channel="oa1" out_wire="analog_out_a"/></idev>)", 1,
       "[EXCEPTION] [ERROR] INVALID PIPE!"},
      {R"(<idev name="b2"><pipe source="ia1"/></idev>)", 0, "[EXCEPTION] [ERROR] INVALID PIPE!"},
      {R"(<idev name="b3"><pipe source="ia1" destination="oa1"/><pipe source="nosuch" destination="oa1"/></idev>)",
       1, "[EXCEPTION] error - channel name: nosuch does not exist in table"},
      {R"(<idev name="b4"><pipe source="ia1" wire="bogus_out_x"/></idev>)", 0,
       "[EXCEPTION] [ERROR] Wire name 'bogus_out_x' does not have a valid type. invalid wire name"},
  };
  for (const badcase& c : cases) {
    SCOPED_TRACE(c.element);
    const size_t before = ChannelPipe::s_pipes.size();
    EXPECT_EQ(thrownText([&] { connect(c.element); }), c.message);
    EXPECT_EQ(ChannelPipe::s_pipes.size() - before, c.built);
  }
}

TEST_F(PipeTest, ADestinationThatRefusesTheWriteThrowsIntoTheUpdater) {
  loadCells();
  // Accepted at start-up: the refusal comes with the first value.
  ASSERT_EQ(connect(R"(<idev name="refused"><pipe source="oa1" destination="ia1"/></idev>)"), 1u);
  channel("ia1")->update(1.0f);
  EXPECT_EQ(thrownText([&] { channel("oa1")->update(5.0f); }),
            "Error - channel object is not the correct direction");
  EXPECT_EQ(channel("ia1")->floatValue(), 1.0f);
  // The pipe is not stuck: a later update is refused the same way.
  EXPECT_EQ(thrownText([&] { channel("oa1")->update(6.0f); }),
            "Error - channel object is not the correct direction");
}

TEST_F(PipeTest, ACycleOfPipesMakesOneRoundAndEnds) {
  loadCells();
  struct cyclecase {
    const char* pipes;
    std::vector<std::string> writes;  // the order the channels are written in
  };
  const cyclecase cases[] = {
      {R"(<pipe source="oa1" destination="oa2"/><pipe source="oa2" destination="oa1"/>)",
       {"oa1", "oa2", "oa1"}},
      {R"(<pipe source="oa1" destination="oa2"/><pipe source="oa2" destination="oa3"/>
          <pipe source="oa3" destination="oa1"/>)",
       {"oa1", "oa2", "oa3", "oa1"}},
  };
  int n = 0;
  for (const cyclecase& c : cases) {
    SCOPED_TRACE(c.pipes);
    // Earlier cases' pipes stay; a fresh engine gives fresh channels.
    loadCells();
    // Told before the pipes, so the writes show in the order they are made.
    recorder seen;
    for (const char* name : {"oa1", "oa2", "oa3"}) channel(name)->addClientHandler(&seen);
    connect("<idev name=\"cycle" + std::to_string(n++) + "\">" + c.pipes + "</idev>");
    for (float value : {1.0f, 2.0f}) {
      const size_t before = seen.all().size();
      channel("oa1")->setFloatValue(value);
      std::vector<std::string> order;
      auto all = seen.all();
      for (size_t i = before; i < all.size(); ++i) {
        order.push_back(all[i].channel);
        EXPECT_EQ(all[i].value.floatValue(), value);
      }
      EXPECT_EQ(order, c.writes);
    }
    for (const char* name : {"oa1", "oa2", "oa3"}) channel(name)->removeClientHandler(&seen);
  }
}

TEST_F(PipeTest, PipesIntoOneDeviceFromTwoThreads) {
  loadCells();
  ASSERT_EQ(connect(R"(<idev name="threads">
                         <pipe source="ia1" wire="analog_out_setpoint"/>
                         <pipe source="ii1" wire="int_out_count"/>
                       </idev>)"),
            2u);
  const int rounds = 500;
  std::thread a([&] {
    for (int i = 1; i <= rounds; ++i) channel("ia1")->update(static_cast<float>(i));
  });
  std::thread b([&] {
    VantorDDS::PropertyValue v;
    for (int i = 1; i <= rounds; ++i) {
      v.intValue(i);
      channel("ii1")->update(v);
      m_device->currentWireName();  // written by both threads
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(m_device->getWireFloat("analog_out_setpoint", 0.0f), static_cast<float>(rounds));
  EXPECT_EQ(m_device->getWireInt("int_out_count", 0), rounds);
  EXPECT_EQ(m_device->m_wireSets.load(), 2 * rounds);
}

// A device's wire as a write sees it: writes wait on it (it names a lane),
// it holds a write until let go, and it may be found lost.
class gateddevice : public KELServiceHandler<channels::channel> {
 public:
  void serviceSet(channels::channel& c) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_taken.push_back(c.setPoint().floatValue());
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_holding; });
    if (!m_why.empty()) refuseWrite(m_why);
  }
  const void* writeLane(const channels::channel&) const override { return this; }
  std::string unreachable(const channels::channel&) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_why;
  }
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = on;
    m_changed.notify_all();
  }
  void lose(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_why = why;
    }
    writequeues::deviceLost();
  }
  std::vector<float> taken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_holding = false;
  std::string m_why;
  std::vector<float> m_taken;
};

// A destination that waits on a device is written on its lane: the source's
// write is done at once, a newer value replaces one still waiting, and the
// one waiting is refused (its own line) when the device is found lost; the
// write under way is not. Found again, the pipe goes on.
TEST_F(PipeTest, ADestinationOnALaneIsWrittenThereAndRefusedAtItsLoss) {
  loadCells();
  testsupport::LogLines::clear();
  setEngineLogHook(&testsupport::LogLines::hook);
  gateddevice device;
  auto gated = std::make_shared<channels::channel>("gated", KEL_ChannelAnalog, KEL_ChannelOut);
  gated->addServiceHandler(&device);
  ChannelPipe pipe(channel("oa1"), gated);
  ChannelPipe::startWrites();
  struct stop {
    gateddevice& device;
    ~stop() {
      device.hold(false);
      ChannelPipe::stopWrites();
    }
  } onExit{device};

  device.hold(true);
  // Each returns while the first waits at the device (a hang here: written
  // on the source's thread).
  std::atomic<int> written{0};
  std::thread source([&] {
    for (float v : {1.0f, 2.0f, 3.0f}) {
      channel("oa1")->setFloatValue(v);
      ++written;
      if (v == 1.0f) testsupport::eventually([&] { return !device.taken().empty(); }, 60);
    }
  });
  const bool free = testsupport::eventually([&] { return written.load() == 3; }, 60);
  if (!free) device.hold(false);
  source.join();
  ASSERT_TRUE(free) << "written on the source's thread";
  EXPECT_EQ(device.taken(), std::vector<float>{1.0f});

  device.lose("Device gate is not reachable");
  // Refused at the loss, or by the dispatcher that was passing it to the
  // lane just then, which finds the device lost.
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        return testsupport::LogLines::has(
            "Write refused - channel: gated - value: 3 - Device gate is not reachable");
      },
      60));
  // 2 was replaced by 3 while it waited: no line of its own.
  for (const std::string& line : testsupport::LogLines::all())
    EXPECT_EQ(line.find("channel: gated - value: 2 "), std::string::npos) << line;
  device.hold(false);
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return testsupport::LogLines::has(
            "Write refused - channel: gated - value: 1 - Device gate is not reachable");
      },
      60));

  device.lose("");
  channel("oa1")->setFloatValue(4.0f);
  EXPECT_TRUE(testsupport::eventually([&] { return device.taken().back() == 4.0f; }, 60));
  EXPECT_EQ(device.taken(), (std::vector<float>{1.0f, 4.0f}));
}

}  // namespace
}  // namespace pipetest_cpp
}  // namespace pipetest
