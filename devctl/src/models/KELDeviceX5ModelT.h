/*
 * Takes a device of one model through start, reconnection and stop, and swaps its implementation
 * object between a client and a device-resident one. StartUpComms starts either the model's shared
 * service or this device's client, depending on isThisDevice. ReplaceComms has the client steps
 * noted instead of done, then carries out the last one or leaves it to the next call. Where
 * nodeMutex is held together with _RPC_mutex or _svcLock, nodeMutex is taken first.
 */
#ifndef DEVCTL_MODELS_KELDEVICEX5MODELT_H
#define DEVCTL_MODELS_KELDEVICEX5MODELT_H

// The life cycle and implementation hook of KELDeviceX5ModelT. Only a
// model's own source includes this, next to its explicit instantiation:
//   template class KELDeviceX5ModelT<K93, AbstractK93>;
// The checks several models make before a record goes to the device
// (trigger modes, analog outputs, calibration and compensation windows, the
// refusal itself) are in KELDeviceX5ModelChecks.h beside this.

#include <iostream>
#include <mutex>
#include <utility>

#include "KELDeviceX5Model.h"
#include "LogStamp.h"
#include "rpc/KELRpcService.h"

// Each instantiation has its own lock, so devices of one model share it and different models don't
// block each other.
template <class D, class A>
SynchronizationLock KELDeviceX5ModelT<D, A>::_svcLock;

template <class D, class A>
std::atomic<typename KELDeviceX5ModelT<D, A>::EndpointFactory> KELDeviceX5ModelT<D, A>::s_endpoint{
    nullptr};

template <class D, class A>
typename KELDeviceX5ModelT<D, A>::EndpointFactory KELDeviceX5ModelT<D, A>::SetEndpointFactory(
    EndpointFactory factory) {
  // Returns the previous factory so that a caller can put it back. Implementations that already
  // exist are not replaced.
  return s_endpoint.exchange(factory);
}

template <class D, class A>
KELDeviceX5ModelT<D, A>::KELDeviceX5ModelT(const char* ip, const char* name, unsigned loops,
                                           KELHardware* parent, KELSystem* system)
    : KELDeviceX5ModelBase(D::Facts(), ip, name, D::Facts().type, loops, parent, system) {}

template <class D, class A>
KELDeviceX5ModelT<D, A>::~KELDeviceX5ModelT() {
  // Must come before the delete, because Shutdown still calls the implementation. D's part is
  // already destroyed here, so an override in D would not run.
  Shutdown();
  delete _impl.exchange(nullptr);
  _implKind = NoImplementation;
  // The last device of the model to let go destroys the model's service.
  std::lock_guard<SynchronizationLock> guard(_svcLock);
  _svc.reset();
}

// The old implementation is deleted before the new one is created, and _impl is null in between;
// code that loads it has to allow for null.
template <class D, class A>
void KELDeviceX5ModelT<D, A>::CreateDeviceImpl(KELDeviceX5Implementation kind) {
  switch (kind) {
    case NoImplementation:
      delete _impl.exchange(nullptr);
      _implKind = NoImplementation;
      return;
    case ClientImplementation:
      // Keeps a client that exists, so StartUp does not throw away one made by StartUpComms. If
      // NewClient gave null, the next call tries again.
      if (_impl.load() && _implKind == ClientImplementation) return;
      delete _impl.exchange(nullptr);
      _impl.store(D::NewClient(static_cast<D*>(this)));
      _implKind = ClientImplementation;
      return;
    case ServerImplementation: {
      if (_impl.load() && _implKind == ServerImplementation) return;
      EndpointFactory factory = s_endpoint.load();
      // A model without an endpoint keeps what it has.
      if (!factory) return;
      delete _impl.exchange(nullptr);
      _impl.store(factory(static_cast<D*>(this)));
      _implKind = ServerImplementation;
      return;
    }
  }
}

template <class D, class A>
bool KELDeviceX5ModelT<D, A>::WithoutImplementation(KEL_Return* result) {
  result->Status = KEL_NoDevice;
  result->Data = nullptr;
  result->DataType = KEL_DataNone;
  result->Message =
      isThisDevice() ? "No device-resident implementation." : "Client not initialized.";
  result->Source = this;
  return false;
}

template <class D, class A>
void KELDeviceX5ModelT<D, A>::setThisDevice(bool thisDevice) {
  KELDeviceX5::setThisDevice(thisDevice);
  if (thisDevice)
    CreateDeviceImpl(ServerImplementation);
  else if (_implKind == ServerImplementation)
    CreateDeviceImpl(NoImplementation);
}

template <class D, class A>
bool KELDeviceX5ModelT<D, A>::StartUp() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  if (isRunning()) return true;
  // The model, not the base, declares the device started.
  setStarting(true);
  if (!KELDeviceX5::StartUp()) {
    setStarting(false);
    return false;
  }
  CreateDeviceImpl(isThisDevice() ? ServerImplementation : ClientImplementation);
  // Set before the implementation starts, so its StartUp already finds the device running.
  setRunning(true);
  if (A* impl = _impl.load()) impl->StartUp();
  setControllerState(KEL_ControllerStarted);
  devctl::WriteStampedLine(stdout, D::Facts().startedText);
  setStarting(false);
  return true;
}

template <class D, class A>
bool KELDeviceX5ModelT<D, A>::Shutdown() {
  bool ok = true;
  if (A* impl = _impl.load()) ok = impl->Shutdown();
  // The base is on the left of the && so that it shuts down even when the implementation reported
  // a failure.
  return KELDeviceX5::Shutdown() && ok;
}

template <class D, class A>
bool KELDeviceX5ModelT<D, A>::StartUpComms() {
  // Gives up rather than waits when another thread holds the node, and the caller sees a failed
  // start.
  std::unique_lock<std::recursive_mutex> node(nodeMutex(), std::try_to_lock);
  if (!node.owns_lock()) return false;
  if (!KELDeviceX5::StartUpComms()) return false;
  if (isThisDevice()) {
    bool ok;
    {
      // Covers fetching the service as well as starting it, so another device can't stop it in
      // between. The block ends before ShutdownComms, which takes this lock itself.
      std::lock_guard<SynchronizationLock> guard(_svcLock);
      std::shared_ptr<KEL_RPC::Service> service = D::Service();
      _svc = service;
      ok = StartModelService(service);
    }
    if (!ok) {
      ShutdownComms();
      return false;
    }
    return true;
  }
  // Set during ReplaceComms: the step is noted without touching _RPC_mutex, which a running call
  // may hold. A stop followed by a start leaves start as the step to do.
  if (m_deferClient) {
    m_clientStep = ClientStep::start;
    return true;
  }
  bool ok;
  {
    std::lock_guard<std::recursive_mutex> rpc(_RPC_mutex);
    ok = StartModelClient();
  }
  if (!ok) {
    ShutdownComms();
    return false;
  }
  CreateDeviceImpl(ClientImplementation);
  return true;
}

template <class D, class A>
bool KELDeviceX5ModelT<D, A>::ReplaceComms() {
  m_deferClient = !isThisDevice();
  const bool ok = KELDeviceX5::ReplaceComms();
  m_deferClient = false;
  const ClientStep step = std::exchange(m_clientStep, ClientStep::none);
  if (step == ClientStep::none) return ok;
  // A call in progress may hold this mutex for its whole duration, so the step is handed to
  // modelClientForCall instead of waiting here.
  std::unique_lock<std::recursive_mutex> rpc(_RPC_mutex, std::try_to_lock);
  if (!rpc.owns_lock()) {
    m_clientOwed = step;
    return ok;
  }
  StopModelClient();
  if (step == ClientStep::stop) return ok;
  if (!StartModelClient()) {
    // Released first because ShutdownComms takes nodeMutex and then _RPC_mutex; keeping it would
    // reverse that order and could deadlock.
    rpc.unlock();
    ShutdownComms();
    return false;
  }
  rpc.unlock();
  CreateDeviceImpl(ClientImplementation);
  return ok;
}

template <class D, class A>
bool KELDeviceX5ModelT<D, A>::ShutdownComms() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  KELDeviceX5::ShutdownComms();
  if (m_deferClient) {
    m_clientStep = ClientStep::stop;
  } else {
    std::lock_guard<std::recursive_mutex> rpc(_RPC_mutex);
    StopModelClient();
  }
  std::lock_guard<SynchronizationLock> guard(_svcLock);
  StopModelService();
  return true;
}

template <class D, class A>
void KELDeviceX5ModelT<D, A>::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  KELDeviceX5::ProcessAsynchronousMessage(message);
  if (A* impl = _impl.load()) impl->ProcessAsynchronousMessage(message);
}

template <class D, class A>
void KELDeviceX5ModelT<D, A>::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  if (A* impl = _impl.load()) impl->ProcessDeviceSpecificMessage(message);
}

#endif
