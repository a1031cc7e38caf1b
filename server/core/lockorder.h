#ifndef INTERPRETER_X5_LOCKORDER_H
#define INTERPRETER_X5_LOCKORDER_H

// The order of the locks of the server and the device library, in one
// numbering, outermost first: a thread that holds a lock takes only locks
// numbered after it, and never waits for one before it. A step that names
// several locks never holds two of them at once unless it says so.
//
// Written here once, for the whole server process, rather than beside each
// lock: the chains cross the layers (a loss in the device manager takes the
// device's loss lock; a client's write holds its channel's service mutex
// down to the device's client lock, and its record's lock after), and only
// a list that holds every step shows that none closes a circle. The library
// on its own (the device program) takes its locks in the same order.
// ThreadSanitizer reports an inversion it sees as a potential deadlock, and
// the sanitizer suite fails the test that shows one.
//
// The device manager and the writes
//   1. the device manager's configure lock and its threads lock
//      (m_configureLock, m_threadsLock), taken with no other lock held;
//   2. a device's link lock (devicelink::lock): a loss and the restore's
//      transitions hold it through the device's loss lock (foundLost, whose
//      refused calls complete on that thread), log lines, and each wire's
//      linkErrors and noteAcquisitions; writequeues::deviceLost() is never
//      called under it, as its refusals answer clients;
//   3. a channel's service mutex (KELChannelX5: a client's write, from
//      storing its set point to the end of its service handlers): under it
//      the channel's lane and set point locks, the operator record's lock
//      (keepTaken submits the write, a leaf: nothing waits for the file
//      under it, nor anywhere but where a write is answered, see
//      core/keptwrites.h), and what its handlers take: a device wire's the
//      device's loss lock (9: is it lost), the device's calls (8), and
//      once the device took the write the record's lock (12), then, let
//      go, the operator record's and the error lock (11). The channel's client mutex (14) is only
//      tried under its own service mutex, never waited for, so that a
//      handler that echoes an update cannot deadlock. Between two channels the order is the
//      data's: a write's inner writes (the restore's, an IDevice's) take
//      their channels' service mutexes under the outer one's, and a pipe
//      writes its destination under its source's client mutex (the
//      source's 14, then the destination's 3 on); no pipe writes back into
//      the chain it is called from;
//   4. the write-queue registry's lock (writequeues.h), held while a loss
//      refuses the writes that wait: the hand-overs' refusal callbacks
//      (refuseUnreachable) run under it and take 17 on; join() and leave()
//      are never called under a hand-over's lock (18);
//
// The device library (devctl)
//   5. on a device, the host collection lock (every controller's update
//      list, KELDeviceX5::_hostCollectionLock): a registration holds it
//      while it starts or stops the host's node (that node's m_nodeMutex,
//      then its client lock, 8); a post, under its device's post and
//      real-time store locks, only while it queues itself for each host (the
//      host's post queue lock, a leaf). Each host's sender thread sends the
//      posts under that host's client lock alone, and a host that leaves is
//      deleted once the lock is let go (its sender ends its call first).
//      Then a node's m_nodeMutex (start-up, shut-down, a reset of a
//      device's connections), a parent's before its sub-devices': Shutdown
//      holds it while it stops the sub-devices and joins the node's threads;
//   6. a loop controller's pass lock (m_passMutex), then its in-pass lock
//      (m_inPassMutex); Discover holds both while it shuts down and removes
//      loops and boards (their m_nodeMutex, step 5 of the sub-devices).
//      Some application callbacks run under the pass lock (a K22's status
//      and fast-update callbacks): they take 11 on, never the node's 5;
//   7. a node's m_syncCallMutex (one synchronous call at a time);
//   8. a networked device's client lock (KELDeviceX5::_clientLock, the
//      device service's client), a model's RPC lock (_RPC_mutex, the
//      model program's client) and, on a device, a host's client lock
//      (KELRPCHost's m_clientMutex, the host service's client): each is
//      held for a whole call, which may wait out its deadline; none is ever
//      taken under another, so that a model call waiting for its answer
//      holds up neither a reset of the connections nor the device service's
//      calls. A reset replaces the device service's client under the client
//      lock and the model's after it has let that lock go;
//   9. a device's loss lock (KELDeviceX5::m_lossLock), then its out-queue
//      lock (m_outMutex: enqueueUnlessLost); foundLost lets it go before
//      it completes the refused commands;
//  10. the device's and a model's service locks (_svcLock: the shared RPC
//      service's start and stop), under the node's 5;
//
// The wires, channels and Channel Access
//  11. a wire's error lock (kelwire's m_errorLock): a channel's error flag
//      and text change under it, so its client notification (14 on) too;
//  12. the device record's lock (devicerecord::lock): under it a channel's
//      value and set point are read (their own locks, leaves);
//  13. an instrument's or a service's own lock held while it updates its
//      channels (the DDS service's, a tick's silence alarms). A source
//      state that mirrors another IDevice's channel (a text-link drive's
//      copy of its transport's status) takes its lock under that channel's
//      client mutex (14), then its own channels' 14: the data's order, as a
//      pipe's, and it never updates the channel it mirrors;
//  14. a channel's client mutex (an update's or an error change's
//      notification: the client handlers run under it); log lines are
//      updates of the log channel;
//  15. the Channel Access library's server lock (the application's lock
//      around its pump: a pass, the notify worker posting, or a write
//      worker posting the value it applied);
//  16. the file descriptor manager's pass lock (caServerI.h: a whole pass
//      of process(); the PVs' read and write callbacks run under it);
//  17. a PV's plain-write slot lock (m_slotLock), then a slot's own lock;
//  18. a write hand-over's lock (writehandover.h: accepting under the slot
//      lock), let go before its callbacks run;
//  19. the hold set's lock (the notify worker's tick);
//  20. a PV's value lock (m_hot.lock); log lines are written with no value
//      lock held;
//  21. under the value lock: the PV's record lock (m_recordLock), the
//      notify worker's lock (s_notifyLock, queueing a job), and an
//      asynchronous write's completion lock (casAsyncWriteIOI: held while
//      its answer is queued);
//  22. the library's event lock (eventLock(): subscription queues, ready
//      lists and write answers; a completion answered under the value lock,
//      or a refusal answered from a loss's callback). casPV::postEvent and
//      casAsyncWriteIO::postIOCompletion take only 21 and 22, from any
//      thread.
//
// The operator record's writer and answer threads call what waited for a
// replacement (operatorrecord::whenKept) with none of the record's locks
// held: a PV's completion takes 20 on, then the lock of the completions
// waiting for the record (a leaf); a script's write, let go, takes the
// interpreter's lock again on its own thread.
//
// Every other lock is one object's, held around its own state or its own
// exchange with its instrument, and takes nothing named here but, where it
// updates its own channels, 14 on (13); the leaves of the library (a
// node's m_subDeviceMutex, m_inMutex, m_activeSyncMutex then a completion's
// own mutex, m_lastErrorMutex, a board's record, upload, recover,
// collection and notice locks, the system's device registry
// (KELSystem::GetLock) and host list, the model registries, a device's
// subscription lock (under the host collection lock in a merge) and its
// link-break lock, a host's post queue lock, a channel's value lock) are
// held only to copy in or out. Under ThreadSanitizer, a regular expression
// match holds a lock of its own (util.cpp) and takes nothing under it.

#endif
