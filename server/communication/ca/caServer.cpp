/*
 * Forwards the public server calls to a caServerI and supplies default answers under which no PV
 * exists.
 */
#include "communication/ca/caServerI.h"
#include "communication/ca/casdef.h"

caServer::caServer() : m_impl(std::make_unique<caServerI>(*this)) {}

// Defined where caServerI is complete, which deleting m_impl needs.
caServer::~caServer() = default;

pvExistReturn caServer::pvExistTest(const casCtx& ctx, const caNetAddr&, const char* pPVAliasName) {
  return pvExistTest(ctx, pPVAliasName);
}

pvExistReturn caServer::pvExistTest(const casCtx&, const char*) { return pverDoesNotExistHere; }

pvAttachReturn caServer::pvAttach(const casCtx&, const char*) { return S_casApp_pvNotFound; }

unsigned caServer::subscriptionEventsPosted() const { return m_impl->posted(); }
unsigned caServer::subscriptionEventsProcessed() const { return m_impl->processed(); }
void caServer::show(unsigned level) const { m_impl->show(level); }
// Pumps passes itself, so call it without the pass lock; false means the bound ran out with
// answers owed or clients still sending.
bool caServer::closeCircuits(std::chrono::milliseconds bound) {
  return m_impl->closeCircuits(bound);
}
unsigned caServer::tcpPort() const { return m_impl->tcpPort(); }
