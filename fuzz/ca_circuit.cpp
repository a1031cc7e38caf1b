// Feeds arbitrary bytes to one Channel Access TCP circuit of a server with a
// few PVs, as a client's stream would arrive: every message must be
// bounds-checked and answered, never read past its end.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "LoopbackEnv.h"
#include "ValuePV.h"
#include "communication/ca/caServerI.h"
#include "communication/ca/casCircuit.h"
#include "communication/ca/gddAppFuncTable.h"

namespace {

class FuzzServer : public caServer {
 public:
  FuzzServer()
      : pvs{std::make_unique<testsupport::ValuePV>("d", aitEnumFloat64, 0),
            std::make_unique<testsupport::ValuePV>("w", aitEnumFloat64, 16),
            std::make_unique<testsupport::ValuePV>("s", aitEnumString, 0),
            std::make_unique<testsupport::ValuePV>("e", aitEnumEnum16, 0),
            std::make_unique<testsupport::ValuePV>("c", aitEnumUint8, 8),
            std::make_unique<testsupport::ValuePV>("l", aitEnumInt32, 0)} {
    pvs[3]->enums = {"off", "on"};
  }
  pvExistReturn pvExistTest(const casCtx&, const char* name) override {
    return find(name) ? pverExistsHere : pverDoesNotExistHere;
  }
  pvAttachReturn pvAttach(const casCtx&, const char* name) override {
    testsupport::ValuePV* pv = find(name);
    if (!pv) return S_casApp_pvNotFound;
    return *pv;
  }
  testsupport::ValuePV* find(const char* name) {
    for (auto& p : pvs)
      if (std::string(p->getName()) == name) return p.get();
    return nullptr;
  }
  std::unique_ptr<testsupport::ValuePV> pvs[6];
};

FuzzServer& server() {
  static FuzzServer* s = [] {
    // Loopback only, on a port nobody uses; no pass runs, so nothing is sent.
    // An object, not a pointer nobody reads: the optimiser dropped that, and
    // the leak checker then reported the environment as lost.
    static testsupport::LoopbackEnv env;
    (void)env;
    ::setenv("EPICS_CA_MAX_ARRAY_BYTES", "65536", 1);
    return new FuzzServer;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzServer& s = server();
  caServerI& impl = caServerI::of(s);
  {
    casCircuit circuit(impl, -1, ca::sock::Addr{devctl::osi::loopbackAddress(), 1});
    // The stream arrives in two pieces, split where the first byte says.
    const size_t split = size ? data[0] % (size + 1) : 0;
    circuit.receive(data, split);
    circuit.receive(data + split, size - split);
    for (auto& pv : s.pvs) pv->update(pv->value());
    {
      std::lock_guard<std::mutex> g(impl.eventLock());
      circuit.drainEvents();
    }
    circuit.flush();
  }
  return 0;
}
