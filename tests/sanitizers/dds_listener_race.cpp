// A race planted in a DDS reader listener's callback, which Cyclone calls on
// its own receive thread: the callback counts a sample in a plain integer
// that main reads without a lock (the flag main waits on is relaxed, so it
// orders nothing). ThreadSanitizer must report it with the project's
// suppression list in force, however many Cyclone frames the callback's stack
// holds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "CycloneEnv.h"
#include "DdsPeer.h"
#include "communication/dds/VantorDDSTypeSupport.h"
#include "ospl_dds.h"
#include "vantor_dds_qos.h"

namespace {

class CountingListener : public vantor_dds::ReaderListener<VantorDDS::Channel> {
 public:
  void set_durability_kind(int) {}
  bool attach_topic(const char*) { return true; }

  void on_data_available(dds_entity_t reader) override {
    while (take(reader) != nullptr) countUnguarded();
    release_samples();
    seen.store(true, std::memory_order_relaxed);
  }
  __attribute__((noinline)) void countUnguarded() { ++count; }

  int count = 0;
  std::atomic<bool> seen{false};
};

}  // namespace

int main() {
  testsupport::CycloneEnv env;
  ospl_dds::DDSFramework framework;
  framework.set_name("planted");
  CountingListener listener;
  {
    ospl_dds::consumer_topic<VantorDDS::Channel, vantor_dds::reliable_keyed_qos, CountingListener>
        topic;
    if (framework.init(0, {""}) != 0 ||
        topic.custom_register_topic("Channel", &framework, &listener) != 0) {
      std::fprintf(stderr, "no DDS reader\n");
      return 2;
    }
    testsupport::DdsPeer peer;
    if (peer.call("wait-readers channel 1", "readers") != "readers channel 1") {
      std::fprintf(stderr, "the peer's writer found no reader\n");
      return 2;
    }
    // One sample, then another: the sanitizer keeps a bounded history of
    // each word's accesses and now and then missed the one race of a single
    // sample; the first report ends the program.
    for (int n = 1; n <= 8; ++n) {
      listener.seen.store(false, std::memory_order_relaxed);
      peer.call("channel planted 0 " + std::to_string(n) + " 0 unit 7 " + std::to_string(n),
                "sent");
      // Nothing else between the callback and the read below: a Cyclone call
      // would order them through its locks.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!listener.seen.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > bound) {
          std::fprintf(stderr, "no sample came\n");
          return 2;
        }
      }
      std::printf("samples counted: %d\n", listener.count);
    }
    topic.unregister_listener();
  }
  return 0;
}
