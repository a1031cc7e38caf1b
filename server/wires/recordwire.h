#ifndef INTERPRETER_X5_RECORDWIRE_H
#define INTERPRETER_X5_RECORDWIRE_H

// What the W5, P66 and Y2 wires share: the board's last data record, kept
// for outside callers (scripts, the manager) under a lock of its own. The
// data handler writes it, getData() copies it out; zeros before the first.

#include <mutex>

#include "wires/kelwire.h"

namespace interpreter_X5 {

template <class D>
class lastrecord {
 public:
  void keep(const D& record) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_record = record;
  }
  D get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_record;
  }

 private:
  mutable std::mutex m_lock;
  D m_record{};
};

// A board's wire that keeps its last data record and connects
// asynchronously when configured.
template <class B, class D>
class recordwire : public kelwire {
 public:
  explicit recordwire(B* board) : kelwire(board), m_board(board) {}
  // Without sub-wires.
  recordwire(B* board, KELChannelDataType type, KELChannelDataDirection direction)
      : kelwire(board, type, direction), m_board(board) {}

  // An asynchronous connect; 0.
  KEL_Error configure() override {
    m_board->Connect(KEL_PriorityNormal, nullptr);
    return None;
  }

  // Keeps the record; true.
  bool ProcessData(D* const record) {
    m_last.keep(*record);
    return true;
  }
  // A copy of the last data record (zeros before the first).
  D getData() const { return m_last.get(); }

 protected:
  B* const m_board;

 private:
  lastrecord<D> m_last;
};

}  // namespace interpreter_X5

#endif
