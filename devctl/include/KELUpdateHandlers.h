#ifndef DEVCTL_KELUPDATEHANDLERS_H
#define DEVCTL_KELUPDATEHANDLERS_H

// The rows of a board observer's handler table, made from the observer's
// typed handler alone: the record type and its size come from the handler.
//   const KELUpdateHandler kQ24Handlers[] = {
//       KELHandler<&Q24Application::ProcessData>(Q24::kDataType), ...};
// A record's size is its kSize (a plain value such as a float: its size).

#include <cstdint>
#include <type_traits>

#include "KELApplication.h"

namespace kelhandlers {

template <class Method>
struct Traits;

template <class Application, class Record>
struct Traits<bool (Application::*)(Record*)> {
  using Observer = Application;
  using Payload = Record;
};

template <class Record, class = void>
struct Size {
  static constexpr unsigned value = sizeof(Record);
};

template <class Record>
struct Size<Record, std::void_t<decltype(Record::kSize)>> {
  static constexpr unsigned value = Record::kSize;
};

template <auto Handler>
bool Call(KELApplication* application, void* record) {
  using T = Traits<decltype(Handler)>;
  return (static_cast<typename T::Observer*>(application)->*Handler)(
      static_cast<typename T::Payload*>(record));
}

}  // namespace kelhandlers

template <auto Handler>
constexpr KELUpdateHandler KELHandler(uint32_t type) {
  using Payload = typename kelhandlers::Traits<decltype(Handler)>::Payload;
  return KELUpdateHandler{static_cast<KEL_DataTypes>(type), kelhandlers::Size<Payload>::value,
                          &kelhandlers::Call<Handler>};
}

#endif
