#ifndef INTERPRETER_X5_KEPTWRITES_H
#define INTERPRETER_X5_KEPTWRITES_H

// What the answer to a client's write waits for in the operator's record
// (core/operatorrecord.h). A write is applied at once and its changes of the
// record are submitted without waiting for the disk; only whoever answers
// the write (a Channel Access put with callback, a script's write) waits, and
// only for the replacement of the file that holds them. Nobody else does: a
// plain put, a device's posts, a restore, the device manager.
//
// The answerer opens a keptwrites on its thread around the write; every
// change the write makes on that thread (its channel's value, a device's set
// point or write in flight, and those of the writes nested in it: an
// IDevice's inner writes, a pipe's) adds its ticket to the outermost one
// open there, which answers once all are kept. A keptwrites opened inside
// another collects nothing: its answer is the outer one's. With none open,
// a change's ticket is dropped and nobody waits for it.
//
// Threads: a keptwrites belongs to the thread that opened it; whenKept's
// callback runs on that thread (nothing to wait for) or on the record's
// writer or answer thread, with none of the record's locks held, where it
// must not wait.

#include <cstdint>
#include <functional>

namespace interpreter_X5 {

class keptwrites {
 public:
  keptwrites();
  ~keptwrites();
  keptwrites(const keptwrites&) = delete;
  keptwrites& operator=(const keptwrites&) = delete;

  // A change of the record made by the write under way on this thread: its
  // ticket (0: nothing changed) goes to the outermost keptwrites open here.
  static void add(uint64_t ticket);

  // What the answer waits for: the last ticket collected, as a replacement
  // of the file holds every change made before it; 0 when nothing (or when
  // nested).
  uint64_t ticket() const { return m_ticket; }

  // done(kept) once the replacement holding what was collected was tried
  // (kept: it is on disk); at once, on this thread, when there is nothing
  // to wait for or no record.
  void whenKept(std::function<void(bool kept)> done) const;
  // The same on this thread: returns once tried, true when kept.
  bool await() const;

 private:
  keptwrites* const m_outer;
  uint64_t m_ticket = 0;
};

}  // namespace interpreter_X5

#endif
