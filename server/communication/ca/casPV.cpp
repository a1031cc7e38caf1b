/*
 * Gives casPV its default behaviour, which a derived PV overrides where it needs more, and ties
 * PVs and asynchronous writes to the server's internals. A PV reaches its server through m_cas,
 * which may be null, so each use loads it once and tests that copy.
 */
#include <cstdio>

#include "communication/ca/caServerI.h"
#include "communication/ca/casdef.h"

casPV::~casPV() {
  // Tells the server that this PV is going away, if it is attached to one.
  if (caServerI* s = m_cas.load()) s->pvDestroyed(*this);
}

void casPV::show(unsigned level) const {
  std::printf("PV %s: %u channel(s)\n", getName(), m_channels);
}

caStatus casPV::interestRegister() { return S_cas_success; }
void casPV::interestDelete() {}
caStatus casPV::beginTransaction() { return S_cas_success; }
void casPV::endTransaction() {}
caStatus casPV::read(const casCtx&, gdd&) { return S_casApp_noSupport; }
caStatus casPV::write(const casCtx&, const gdd&) { return S_casApp_noSupport; }
// Overriding write alone therefore serves both kinds of write.
caStatus casPV::writeNotify(const casCtx& ctx, const gdd& value) { return write(ctx, value); }

casChannel* casPV::createChannel(const casCtx& ctx, const char* const, const char* const) {
  return new casChannel(ctx);
}

aitEnum casPV::bestExternalType() const { return aitEnumString; }
unsigned casPV::maxDimension() const { return 0; }
aitIndex casPV::maxBound(unsigned) const { return 0; }
// Requires a PV created with new; one with other ownership must override this.
void casPV::destroy() { delete this; }

void casPV::postEvent(const casEventMask& select, const gdd& event) {
  caServerI* s = m_cas.load();
  if (!s || select.noEventsSelected()) return;
  // One copy, shared by every subscription's queue: the caller may refill its
  // gdd as soon as this returns.
  s->postEvent(*this, select, std::make_shared<const gdd>(event));
}

// Claims the pending write named by the context. Without one, the later calls do nothing and
// completion reports success.
casAsyncWriteIO::casAsyncWriteIO(const casCtx& ctx) : m_io(ctx.m_asyncWrite) {
  if (m_io) m_io->claim();
}

caStatus casAsyncWriteIO::postIOCompletion(caStatus completionStatus) {
  if (!m_io) return S_cas_success;
  return m_io->complete(casEcaOf(completionStatus, false)) ? S_cas_success : S_cas_redundantPost;
}

void casAsyncWriteIO::applied() {
  if (m_io) m_io->applied();
}

bool casAsyncWriteIO::reachesClient() const { return m_io && m_io->attached(); }

caServer* casPV::getCAS() const {
  caServerI* s = m_cas.load();
  return s ? &s->owner() : nullptr;
}
