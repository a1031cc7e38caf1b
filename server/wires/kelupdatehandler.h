#ifndef INTERPRETER_X5_KELUPDATEHANDLER_H
#define INTERPRETER_X5_KELUPDATEHANDLER_H

// The sub-wires of a device wire. Each one carries the channels of one signal
// of its device and is known only by the key under which its device wire
// holds it (its own name is empty). The device wire's handler hands every
// update of the device to the observer that kelapplication() returns; a
// sub-wire without one (the plain and the settable kinds) is never handed an
// update.
//
// The kinds, as shared pieces for the device wires:
//   - kelupdatehandler alone, or genericwire: channels that the device wire's
//     own code updates; writes are ignored;
//   - kelreaderwire<H>: a nested observer H takes the device's updates;
//     writes are ignored;
//   - kelsettablewire<D, O>: keeps the device and the owning device wire and
//     turns a client write into a device command (serviceSetConst);
//   - kelbothwire<D, O, H>: settable, with an observer;
//   - kelbufferedwire<D, O>: plain, keeping the device and the owner, on
//     which the device wire's polling code publishes buffered data;
//   - kelpointwire<D>: one class for every input and output point of a
//     board, the direction and the index picking the point; data records
//     are published on inputs only, board-output records on outputs only.
//
// Sub-wires are built once by their device wire and never copied: an
// observer's back pointers would keep designating the source.

#include <utility>

#include "core/wire.h"

class KELApplication;

namespace interpreter_X5 {

class kelupdatehandler : public wire {
 public:
  kelupdatehandler(KELChannelDataType type, KELChannelDataDirection direction);
  ~kelupdatehandler() override;
  kelupdatehandler(const kelupdatehandler&) = delete;
  kelupdatehandler& operator=(const kelupdatehandler&) = delete;

  // The observer that takes the device's updates; null here.
  virtual KELApplication* kelapplication();
};

// A plain sub-wire of a given type and direction.
class genericwire : public kelupdatehandler {
 public:
  genericwire(KELChannelDataType type, KELChannelDataDirection direction);
};

// A reader: H is its observer (derived from the model's update observer),
// built from the arguments that follow type and direction, usually back
// pointers to the device wire and to the sub-wire itself.
template <class H>
class kelreaderwire : public kelupdatehandler {
 public:
  typedef H handler;

  KELApplication* kelapplication() override { return &m_handler; }

 protected:
  template <class... A>
  kelreaderwire(KELChannelDataType type, KELChannelDataDirection direction, A&&... handlerArgs)
      : kelupdatehandler(type, direction), m_handler(std::forward<A>(handlerArgs)...) {}

  H m_handler;
};

// A settable sub-wire: the device it commands and the device wire whose
// records it edits (O may be void when it needs none).
template <class D, class O = void>
class kelsettablewire : public kelupdatehandler {
 public:
  D* device() const { return m_device; }
  O* owner() const { return m_owner; }

 protected:
  kelsettablewire(KELChannelDataType type, KELChannelDataDirection direction, D* device,
                  O* owner = nullptr)
      : kelupdatehandler(type, direction), m_device(device), m_owner(owner) {}

  D* const m_device;
  O* const m_owner;
};

// Settable, with an observer H.
template <class D, class O, class H>
class kelbothwire : public kelsettablewire<D, O> {
 public:
  typedef H handler;

  KELApplication* kelapplication() override { return &m_handler; }

 protected:
  template <class... A>
  kelbothwire(KELChannelDataType type, KELChannelDataDirection direction, D* device, O* owner,
              A&&... handlerArgs)
      : kelsettablewire<D, O>(type, direction, device, owner),
        m_handler(std::forward<A>(handlerArgs)...) {}

  H m_handler;
};

// A buffered sub-wire: variant input, no observer, writes ignored.
template <class D, class O>
class kelbufferedwire : public kelupdatehandler {
 public:
  kelbufferedwire(O* owner, D* device)
      : kelupdatehandler(KEL_ChannelVariant, KEL_ChannelIn), m_device(device), m_owner(owner) {}

  D* device() const { return m_device; }
  O* owner() const { return m_owner; }

 private:
  D* const m_device;
  O* const m_owner;
};

// One point of a board, picked by direction and index ("analog_in_1" is
// index 0 in).
template <class D>
class kelpointwire : public kelupdatehandler {
 public:
  D* device() const { return m_device; }
  int index() const { return m_index; }
  // A data record is published on an input point, a board-output record on
  // an output point; each takes the value at the point's index.
  bool takesData() const { return direction() == KEL_ChannelIn; }
  bool takesOutput() const { return direction() == KEL_ChannelOut; }

 protected:
  kelpointwire(KELChannelDataType type, D* device, KELChannelDataDirection direction, int index)
      : kelupdatehandler(type, direction), m_device(device), m_index(index) {}

  D* const m_device;
  const int m_index;
};

}  // namespace interpreter_X5

#endif
