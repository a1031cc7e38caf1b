// How the value of a peer's sample becomes the value of the channel that
// mirrors it: a channel's clients read it in the channel's own type (a float
// for an analog channel, an int for an integer one, a float array for a
// variant), so a sample of another kind is converted where the kinds allow it
// without changing the number, and refused otherwise; so is a number the
// channel cannot hold as it is (NaN, an infinity, one beyond its range, a
// nonzero that would read 0). A refused value is never stored: the channel
// would read as a valid 0.
#pragma once

#include <string>

#include "KELChannelTypes.h"
#include "core/PropertyValue.h"

namespace interpreter_X5 {
namespace ddsmirror {

enum class fit {
  same,       // the value is of the channel's kind already
  converted,  // `out` holds it in the channel's kind
  refused,    // the channel cannot show it; `why` says why when the kind alone is not the reason
};

// Integers of any width and booleans into analog; whole numbers in range
// into integer; 0 and 1 into digital; a char into string; numeric scalars
// and sequences into a variant's float array.
fit convert(KELChannelDataType type, const VantorDDS::PropertyValue& in,
            VantorDDS::PropertyValue& out, std::string& why);

// "double", "int", "float sequence", ...; "no kind" for a label that is none
// of the fifteen.
std::string kindName(VantorDDS::ValueKind kind);
// "digital", "analog", "string", "integer", "variant"; "untyped" for no type.
std::string typeName(KELChannelDataType type);

}  // namespace ddsmirror
}  // namespace interpreter_X5
