// Modbus TCP over loopback: one poll run of the servo drive against a local
// libmodbus peer (its 31 pauses of 2 ms are by design), beside plain
// modbus_read_registers round trips against the same peer. The peer sits on
// port 502 of 127.0.50.1; without that port the benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/interpreterlog.h"
#include "instruments/modbus/kollmorgen.h"

using namespace interpreter_X5;

namespace {

const char* const kAddress = "127.0.50.1";

// Serves one client at a time from a zeroed register image.
class Peer {
 public:
  Peer() {
    m_context = modbus_new_tcp(kAddress, 502);
    m_mapping = modbus_mapping_new(0, 0, 65536, 0);
    m_listen = modbus_tcp_listen(m_context, 4);
    if (m_listen < 0) return;
    m_thread = std::thread([this] {
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      while (!m_stop) {
        int listen = m_listen;
        if (modbus_tcp_accept(m_context, &listen) < 0) break;
        for (;;) {
          const int n = modbus_receive(m_context, query);
          if (n <= 0) break;
          modbus_reply(m_context, query, n, m_mapping);
        }
        modbus_close(m_context);
      }
    });
  }
  ~Peer() {
    m_stop = true;
    if (m_listen >= 0) {
      shutdown(m_listen, SHUT_RDWR);
      close(m_listen);
    }
    if (m_thread.joinable()) m_thread.join();
    modbus_mapping_free(m_mapping);
    modbus_free(m_context);
  }
  bool ready() const { return m_listen >= 0; }

 private:
  modbus_t* m_context;
  modbus_mapping_t* m_mapping;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

void BM_PlainReadRegisters(benchmark::State& state) {
  Peer peer;
  if (!peer.ready()) {
    state.SkipWithError("port 502 of 127.0.50.1 cannot be bound");
    return;
  }
  modbus_t* client = modbus_new_tcp(kAddress, 502);
  if (modbus_connect(client) < 0) {
    state.SkipWithError("no connection");
    modbus_free(client);
    return;
  }
  uint16_t registers[4];
  for (auto _ : state) {
    if (modbus_read_registers(client, 550, 4, registers) != 4) {
      state.SkipWithError("read failed");
      break;
    }
  }
  modbus_close(client);
  modbus_free(client);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainReadRegisters)->UseRealTime();

// One run of the drive's poll: 30 parameters (the fault list ends at its
// first zero), 31 pauses of 2 ms. Items are Modbus transactions.
void BM_ServoDrivePollRun(benchmark::State& state) {
  INTERPRETER_LOG_CONFIG(0, "");
  Peer peer;
  if (!peer.ready()) {
    state.SkipWithError("port 502 of 127.0.50.1 cannot be bound");
    return;
  }
  kollmorgen drive("bench", kAddress, 1000000);
  drive.initialize();
  if (!drive.connected()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) drive.processTimerEvent();
  state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_ServoDrivePollRun)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
