// Ties each topic type of VantorDDS to its generated C type and descriptor,
// with the converters of ddsconvert.h, for the wrappers of ospl_dds.h.
#pragma once

#include "communication/dds/ddsconvert.h"
#include "dds_common.h"

namespace ospl_dds {

// Builds all names from T by token pasting: Channel gives c_type VantorDDS_Channel and descriptor
// VantorDDS_Channel_desc, so the struct in VantorDDS and the generated type must share a name. A
// sample filled by to_c holds heap memory and has to go through free_c afterwards.
#define VANTORDDS_TYPE_SUPPORT(T)                                                       \
  template <>                                                                           \
  struct TypeSupport<VantorDDS::T> {                                                    \
    typedef VantorDDS_##T c_type;                                                       \
    static const dds_topic_descriptor_t* descriptor() { return &VantorDDS_##T##_desc; } \
    static void to_c(const VantorDDS::T& in, c_type& out, std::string& note) {          \
      vantor_dds::toC(in, out, note);                                                   \
    }                                                                                   \
    static bool from_c(const c_type& in, VantorDDS::T& out, std::string& why) {         \
      return vantor_dds::fromC(in, out, why);                                           \
    }                                                                                   \
    static void free_c(c_type& sample) { vantor_dds::freeC(sample); }                   \
  };

// A new topic type needs a line here and its own toC, fromC and freeC overloads. The lines must
// stay inside ospl_dds, where TypeSupport is specialised.
VANTORDDS_TYPE_SUPPORT(Channel)
VANTORDDS_TYPE_SUPPORT(Channel_seq)
VANTORDDS_TYPE_SUPPORT(Command)

#undef VANTORDDS_TYPE_SUPPORT

}  // namespace ospl_dds
