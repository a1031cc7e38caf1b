// The Q51 wire as scripts see it, obtained through pythonservice()._q51(name)
// or getQ51(name): its sample buffer and its register operations. A sample
// reaches the script as the device's 608-byte image (bytes, for
// struct.unpack), as the Y2's data record does.

#include <boost/python.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "idevices/libvantor_py.h"
#include "wires/q51wire.h"

namespace interpreter_X5 {

namespace {

namespace py = boost::python;

// The sample's image: 32-bit little-endian fields in record order.
py::object sampleBytes(const Q51Data& d) {
  std::string image;
  image.reserve(Q51::kDataSize);
  auto word = [&image](uint32_t w) {
    for (int b = 0; b < 4; ++b) image.push_back(static_cast<char>(w >> (8 * b) & 0xFF));
  };
  auto real = [&word](float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    word(w);
  };
  word(static_cast<uint32_t>(d.timestamp.tv_sec));
  word(static_cast<uint32_t>(d.timestamp.tv_nsec));
  word(d.flags);
  for (uint32_t m : d.channelMask) word(m);
  for (float f : d.current) real(f);
  for (float f : d.extra) real(f);
  real(d.hccProcessed);
  real(d.dataFloat1);
  real(d.dataFloat2);
  word(static_cast<uint32_t>(d.dataInt));
  word(static_cast<uint32_t>(d.integrationTime));
  real(d.hcc);
  real(d.hccDose);
  for (float f : d.adc) real(f);
  for (float f : d.dataFloat3) real(f);
  word(d.state);
  return py::object(py::handle<>(PyBytes_FromStringAndSize(image.data(), image.size())));
}

// Lets other Python threads run while the wire waits for samples.
class withoutInterpreter {
 public:
  withoutInterpreter() : m_saved(PyEval_SaveThread()) {}
  ~withoutInterpreter() { PyEval_RestoreThread(m_saved); }
  withoutInterpreter(const withoutInterpreter&) = delete;
  withoutInterpreter& operator=(const withoutInterpreter&) = delete;

 private:
  PyThreadState* m_saved;
};

// Up to count samples, oldest first, as a list of images.
py::list getData(q51wire& w, unsigned count, unsigned timeoutMs) {
  std::vector<Q51Data*> samples;
  {
    withoutInterpreter unlocked;
    samples = w.getData(count, timeoutMs);
  }
  py::list list;
  try {
    for (const Q51Data* s : samples) list.append(sampleBytes(*s));
  } catch (...) {
    q51wire::freeData(samples);
    throw;
  }
  q51wire::freeData(samples);
  return list;
}

// The images are the script's own: there is nothing left to free.
void freeData(q51wire&, const py::object&) {}

void addQ51() {
  py::class_<q51wire::Q51Register>("Q51Register", py::no_init)
      .def_readonly("offset", &q51wire::Q51Register::offset)
      .def_readonly("contents", &q51wire::Q51Register::contents)
      .def_readonly("status", &q51wire::Q51Register::status)
      .def_readonly("baseAddress", &q51wire::Q51Register::baseAddress);

  py::class_<q51wire, std::shared_ptr<q51wire>, boost::noncopyable>("q51wire", py::no_init)
      .def("bufferData", &q51wire::bufferData)
      .def("getData", &getData)
      .def("freeData", &freeData)
      .def("clearDataBuffer", &q51wire::clearDataBuffer)
      .def("getDataBufferSize", &q51wire::getDataBufferSize)
      .def("setRegisterContents", &q51wire::setRegisterContents)
      .def("getRegisterContents", &q51wire::getRegisterContents);
}

const libvantor_py::moduleextension s_q51(&addQ51);

}  // namespace

}  // namespace interpreter_X5
