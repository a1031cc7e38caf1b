// Feeds arbitrary bytes to one Channel Access TCP circuit of a server with a
// few PVs, as a client's stream would arrive: every message must be
// bounds-checked and answered, never read past its end.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "LoopbackEnv.h"
#include "communication/ca/caServerI.h"
#include "communication/ca/casCircuit.h"
#include "communication/ca/gddAppFuncTable.h"

namespace {

class FuzzPV : public casPV {
 public:
  FuzzPV(const char* name, aitEnum type, aitIndex count)
      : m_name(name), m_type(type), m_count(count) {
    m_value = gdd(gddAppType_value, type, count ? 1 : 0);
    if (count) m_value.setBound(0, 0, count);
  }
  caStatus read(const casCtx&, gdd& proto) override {
    if (proto.isContainer()) {
      for (unsigned i = 0; i < proto.total(); ++i) fill(proto.member(i));
      return S_cas_success;
    }
    return fill(proto);
  }
  caStatus write(const casCtx&, const gdd& value) override {
    m_value = value;
    m_value.setApplType(gddAppType_value);
    return S_cas_success;
  }
  aitEnum bestExternalType() const override { return m_type; }
  unsigned maxDimension() const override { return m_count ? 1 : 0; }
  aitIndex maxBound(unsigned) const override { return m_count; }
  void destroy() override {}
  const char* getName() const override { return m_name; }
  void post() { postEvent(casEventMask(1), m_value); }

 private:
  caStatus fill(gdd& g) {
    switch (g.applicationType()) {
      case gddAppType_value:
        return gddApplicationTypeTable::app_table.smartCopy(&g, &m_value) ? S_cas_noConvert
                                                                          : S_cas_success;
      case gddAppType_units:
        g.put("V");
        break;
      case gddAppType_enums:
        g.setPrimType(aitEnumString);
        g.setDimension(1);
        g.setBound(0, 0, 2);
        g.putElement(0, std::string("off"));
        g.putElement(1, std::string("on"));
        break;
      default:
        g.put(1.0);
        break;
    }
    return S_cas_success;
  }
  const char* m_name;
  aitEnum m_type;
  aitIndex m_count;
  gdd m_value;
};

class FuzzServer : public caServer {
 public:
  FuzzServer()
      : pvs{std::make_unique<FuzzPV>("d", aitEnumFloat64, 0),
            std::make_unique<FuzzPV>("w", aitEnumFloat64, 16),
            std::make_unique<FuzzPV>("s", aitEnumString, 0),
            std::make_unique<FuzzPV>("e", aitEnumEnum16, 0),
            std::make_unique<FuzzPV>("c", aitEnumUint8, 8),
            std::make_unique<FuzzPV>("l", aitEnumInt32, 0)} {}
  pvExistReturn pvExistTest(const casCtx&, const char* name) override {
    return find(name) ? pverExistsHere : pverDoesNotExistHere;
  }
  pvAttachReturn pvAttach(const casCtx&, const char* name) override {
    FuzzPV* pv = find(name);
    if (!pv) return S_casApp_pvNotFound;
    return *pv;
  }
  FuzzPV* find(const char* name) {
    for (auto& p : pvs)
      if (std::string(p->getName()) == name) return p.get();
    return nullptr;
  }
  std::unique_ptr<FuzzPV> pvs[6];
};

FuzzServer& server() {
  static FuzzServer* s = [] {
    // Loopback only, on a port nobody uses; no pass runs, so nothing is sent.
    static testsupport::LoopbackEnv* env = new testsupport::LoopbackEnv;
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
    for (auto& pv : s.pvs) pv->post();
    {
      std::lock_guard<std::mutex> g(impl.eventLock());
      circuit.drainEvents();
    }
    circuit.flush();
  }
  return 0;
}
