#ifndef INTERPRETER_X5_KELWIREINTERNAL_H
#define INTERPRETER_X5_KELWIREINTERNAL_H

// What the three files of kelwire share: kelwire.cpp (the handler, the write
// gate, the status timer, the link), kelwirerecord.cpp (the device record
// and its changes on disk) and kelwirerestore.cpp (a wire's part in a
// restore). Not for other files.

#include "wires/kelwire.h"

namespace interpreter_X5 {
namespace kelwireinternal {

// A value the device shows is the one written: floats within their
// precision, the rest as written.
bool sameValue(const VantorDDS::PropertyValue& shown, const VantorDDS::PropertyValue& written);

// Whether an initiate's value starts the acquisition.
bool isOn(const VantorDDS::PropertyValue& v);

// The entry, a write the device took or shows it applied, as the record's
// value of its channel in its place among the writes; an initiate's start
// or stop goes to the runs too. The caller holds the record's lock.
void takeInto(devicerecord& r, const devicerecord::entry& e, recordchanges& changes);

typedef std::map<const wire::channel*, devicerecord::entry> flightmap;

// A write in flight older than the write of its channel taken since is
// stale: erased from the record (the erase carrying the taken write's
// order) and `flight` moved past it; true then. The caller holds the
// record's lock.
bool dropIfStale(devicerecord& r, flightmap::iterator& flight, recordchanges& changes);
// The channel's write in flight, the newest of the record's entries of
// it; end() when none, or when a stale one was dropped.
flightmap::iterator currentFlight(devicerecord& r, const wire::channel* c, recordchanges& changes);

// The wire whose set points this thread writes again: its gate lets them
// through while its device is still out of service.
extern thread_local const void* t_writingAgain;

}  // namespace kelwireinternal
}  // namespace interpreter_X5

#endif
