// The beam-analysis IDevices as scripts see them: obtained through
// pythonservice()._bpm(name) and its siblings, with their public operations.

#include <boost/python.hpp>

#include "analysis/bpm.h"
#include "analysis/gaussianfit.h"
#include "analysis/ionchamber.h"
#include "idevices/libvantor_py.h"

namespace interpreter_X5 {

namespace {

namespace py = boost::python;

// N is deduced from the array itself, so a 16-strip array gives a list of 16 without a length
// being passed. The list is a copy: a script that changes it leaves the io struct as it was.
template <size_t N>
py::list listOf(const float (&values)[N]) {
  py::list list;
  for (float v : values) list.append(v);
  return list;
}

// A C array cannot be bound as a plain read-only field, so these getters stand behind the
// xChannels and yChannels properties. Each access from a script builds a new list.
py::list bpmX(const bpm::bpm_io& io) { return listOf(io.xChannels); }
py::list bpmY(const bpm::bpm_io& io) { return listOf(io.yChannels); }
py::list chamberX(const ionchamber::ionchamber_io& io) { return listOf(io.xChannels); }
py::list chamberY(const ionchamber::ionchamber_io& io) { return listOf(io.yChannels); }

// Members of the common base, bound as members of the kind itself.
template <typename T>
void (T::*own(void (T::*f)()))() {
  // The work is done by the call, not the body: a pointer to a member of a base converts
  // implicitly to a pointer to a member of T. T has to be spelled out, as in own<bpm>, since
  // deduction would yield the base.
  return f;
}
template <typename T>
void (T::*own(void (T::*f)(unsigned, float)))(unsigned, float) {
  // The same conversion for members taking (unsigned, float); the signature of the member passed
  // in decides which of the two overloads is chosen.
  return f;
}

void addAnalysis() {
  // getIO returns this struct by value, so Boost.Python needs the class registered to hand the
  // result to a script. The two reserved fields are left out.
  py::class_<bpm::bpm_io>("bpm_io", py::no_init)
      .def_readonly("actuatorOff", &bpm::bpm_io::actuatorOff)
      .def_readonly("biasCommand", &bpm::bpm_io::biasCommand)
      .def_readonly("biasReadback", &bpm::bpm_io::biasReadback)
      .def_readonly("beamCurrent", &bpm::bpm_io::beamCurrent)
      .def_readonly("xCurrent", &bpm::bpm_io::xCurrent)
      .def_readonly("yCurrent", &bpm::bpm_io::yCurrent)
      .add_property("xChannels", &bpmX)
      .add_property("yChannels", &bpmY)
      .def_readonly("xPosition", &bpm::bpm_io::xPosition)
      .def_readonly("yPosition", &bpm::bpm_io::yPosition)
      .def_readonly("width", &bpm::bpm_io::width)
      .def_readonly("height", &bpm::bpm_io::height);

  // The shared_ptr holder lets a script share ownership of the device. The class must be
  // noncopyable here, because a device holds mutexes and has no copy to offer; no_init keeps
  // scripts from making one.
  py::class_<bpm, std::shared_ptr<bpm>, boost::noncopyable>("bpm", py::no_init)
      .def("intializeGains", own<bpm>(&bpm::intializeGains))
      .def("applyGainsX", own<bpm>(&bpm::applyGainsX))
      .def("applyGainsY", own<bpm>(&bpm::applyGainsY))
      .def("clearOffsets", own<bpm>(&bpm::clearOffsets))
      .def("applyOffsets", &bpm::applyOffsets)
      .def("initiate", &bpm::initiate)
      .def("abort", &bpm::abort)
      .def("setBias", &bpm::setBias)
      .def("setPosition", &bpm::setPosition)
      .def("getIO", &bpm::getIO);

  // Mirrors bpm_io except for actuatorOff, which this kind does not have.
  py::class_<ionchamber::ionchamber_io>("ionchamber_io", py::no_init)
      .def_readonly("biasCommand", &ionchamber::ionchamber_io::biasCommand)
      .def_readonly("biasReadback", &ionchamber::ionchamber_io::biasReadback)
      .def_readonly("beamCurrent", &ionchamber::ionchamber_io::beamCurrent)
      .def_readonly("xCurrent", &ionchamber::ionchamber_io::xCurrent)
      .def_readonly("yCurrent", &ionchamber::ionchamber_io::yCurrent)
      .add_property("xChannels", &chamberX)
      .add_property("yChannels", &chamberY)
      .def_readonly("xPosition", &ionchamber::ionchamber_io::xPosition)
      .def_readonly("yPosition", &ionchamber::ionchamber_io::yPosition)
      .def_readonly("width", &ionchamber::ionchamber_io::width)
      .def_readonly("height", &ionchamber::ionchamber_io::height);

  py::class_<ionchamber, std::shared_ptr<ionchamber>, boost::noncopyable>("ionchamber", py::no_init)
      .def("intializeGains", own<ionchamber>(&ionchamber::intializeGains))
      .def("applyGainsX", own<ionchamber>(&ionchamber::applyGainsX))
      .def("applyGainsY", own<ionchamber>(&ionchamber::applyGainsY))
      .def("clearOffsets", &ionchamber::clearOffsets)
      .def("applyOffsets", &ionchamber::applyOffsets)
      .def("initiate", &ionchamber::initiate)
      .def("abort", &ionchamber::abort)
      .def("setBias", &ionchamber::setBias)
      .def("getIO", &ionchamber::getIO);

  // Registered without operations, so that a script can hold one and pass it on.
  py::class_<gaussianfit, std::shared_ptr<gaussianfit>, boost::noncopyable>("gaussianfit",
                                                                            py::no_init);
}

// Constructed during static initialisation, which is when addAnalysis is handed over as an
// extension of the module.
const libvantor_py::moduleextension s_analysis(&addAnalysis);

}  // namespace

}  // namespace interpreter_X5
