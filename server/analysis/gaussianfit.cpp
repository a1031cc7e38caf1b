#include "analysis/gaussianfit.h"

#include <cmath>
#include <utility>

#include "analysis/stripdetector.h"
#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "core/util.h"
#include "kel_math/NormalDistribution.h"

namespace interpreter_X5 {

const char* const gaussianfit::inputchnlabels[6] = {"hcc",      "integrationtime", "current",
                                                    "biasrdbk", "biascmd",         "initiate"};

const char* const gaussianfit::subwirelabels[17] = {"digital_out_initiate",
                                                    "analog_out_bias",
                                                    "analog_in_bias",
                                                    "variant_in_channels",
                                                    "analog_in_position",
                                                    "analog_in_position_2",
                                                    "analog_in_sigma",
                                                    "analog_in_sigma_2",
                                                    "analog_in_amplitude",
                                                    "analog_in_amplitude_2",
                                                    "analog_in_confidence",
                                                    "analog_in_confidence_2",
                                                    "analog[142]_in_gaussian_data",
                                                    "analog[142]_in_gaussian_data_2",
                                                    "analog[5]_out_regression_options",
                                                    "int_out_confidence_window",
                                                    "int_out_mode"};

const char* const gaussianfit::initialvalueslabels[4] = {
    "signal_threshold_percent", "max_signal_channels", "weighting", "num_peaks"};

namespace {

enum { HCC, INTEGRATION_TIME, CURRENT, BIAS_READBACK, BIAS_COMMAND, INITIATE, INPUTS };

const uint32_t kSampleSize = 135;
const uint32_t kStrips = 128;
const uint32_t kRecordSize = 142;
const char* const kOptionsWire = "analog[5]_out_regression_options";
const char* const kWindowWire = "int_out_confidence_window";
const char* const kOptionsSize = "Error! gaussianfit regression variant value not size 5!";

// The fit's window reaches every strip from any peak at a half width of
// 127; it needs 3 strips, so at least 1. The residual window may be 1 strip.
const int kWidestHalfWidth = kStrips - 1;
const int kNarrowestFitHalfWidth = 1;
const int kNarrowestConfidenceWindow = 0;
// The weighting is the power of the sample in the weight of its logarithm,
// computed as that many multiplications per strip in the window: 16 keeps
// them below the rest of the fit's work per strip (about 20 operations), so
// a fit costs at most twice the unweighted one. It is no loss: a sample at
// half the peak already weighs 2^-16 of the peak at 16, and higher powers
// only leave the peak's neighbours in the fit.
const int kHighestPower = 16;
// Passes past the second would repeat the first over the same strips and
// publish on the same channels.
const int kMostPeaks = 2;

struct optionrule {
  const char* meaning;
  const char* attribute;  // of the description, or null: start value fixed
  bool rounded;           // used rounded half up, within [low, high]
  int low, high;
};

const optionrule kOptionRules[5] = {
    {"signal threshold percent", "signal_threshold_percent", false, 0, 0},
    {"half width", "max_signal_channels", true, kNarrowestFitHalfWidth, kWidestHalfWidth},
    {"minimum peak", nullptr, false, 0, 0},
    {"minimum sum", nullptr, false, 0, 0},
    {"weighting", "weighting", true, 0, kHighestPower},
};

// Rounded half up into [low, high], checked in float before any conversion:
// a value past int would make the conversion undefined.
bool roundedInto(float v, int low, int high, int& out) {
  if (!std::isfinite(v)) return false;
  const float r = std::floor(v + 0.5f);
  if (r < static_cast<float>(low) || r > static_cast<float>(high)) return false;
  out = static_cast<int>(r);
  return true;
}

// Why the fit cannot use option i of value v; "" when it can.
std::string optionRefusal(int i, float v) {
  const optionrule& rule = kOptionRules[i];
  int rounded;
  if (!rule.rounded) return std::isfinite(v) ? "" : std::string(rule.meaning) + " must be finite";
  if (roundedInto(v, rule.low, rule.high, rounded)) return "";
  return std::string(rule.meaning) + " must round to " + std::to_string(rule.low) + " to " +
         std::to_string(rule.high);
}

// The one check of a set of options, from the description or a client:
// the index of the first the fit cannot use and why, or -1.
int refusedOption(const std::array<float, 5>& options, std::string& why) {
  for (int i = 0; i < 5; ++i) {
    why = optionRefusal(i, options[i]);
    if (!why.empty()) return i;
  }
  return -1;
}

std::string windowRefusal(int32_t window) {
  if (window >= kNarrowestConfidenceWindow && window <= kWidestHalfWidth) return "";
  return "confidence window must be " + std::to_string(kNarrowestConfidenceWindow) + " to " +
         std::to_string(kWidestHalfWidth);
}

struct subwirekind {
  const char* name;
  KELChannelDataType type;
  KELChannelDataDirection direction;
  int arraySize;  // 0: not set
};

const subwirekind kSubwires[] = {
    {"digital_out_initiate", KEL_ChannelDigital, KEL_ChannelOut, 0},
    {"analog_out_bias", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {kWindowWire, KEL_ChannelInteger, KEL_ChannelOut, 0},
    {"int_out_mode", KEL_ChannelInteger, KEL_ChannelOut, 0},
    {"analog_in_bias", KEL_ChannelAnalog, KEL_ChannelIn, 0},
    {"variant_in_channels", KEL_ChannelVariant, KEL_ChannelIn, 128},
    {"analog[142]_in_gaussian_data", KEL_ChannelVariant, KEL_ChannelIn, 142},
    {"analog[142]_in_gaussian_data_2", KEL_ChannelVariant, KEL_ChannelIn, 142},
    {kOptionsWire, KEL_ChannelVariant, KEL_ChannelOut, 5},
    {"analog_in_position", KEL_ChannelAnalog, KEL_ChannelIn, 0},
    {"analog_in_sigma", KEL_ChannelAnalog, KEL_ChannelIn, 0},
    {"analog_in_amplitude", KEL_ChannelAnalog, KEL_ChannelIn, 0},
    {"analog_in_confidence", KEL_ChannelAnalog, KEL_ChannelIn, 0},
    {"analog_in_position_2", KEL_ChannelAnalog, KEL_ChannelIn, 0},
    {"analog_in_sigma_2", KEL_ChannelAnalog, KEL_ChannelIn, 0},
    {"analog_in_amplitude_2", KEL_ChannelAnalog, KEL_ChannelIn, 0},
    {"analog_in_confidence_2", KEL_ChannelAnalog, KEL_ChannelIn, 0},
};

}  // namespace

ideviceptr gaussianfit::creategaussianfit(channels::channelTable& channels, const std::string& name,
                                          const XMLNode& node) {
  std::vector<channels::channelPtr> inputs = stripdetail::readInputs(
      channels, name, node, inputchnlabels, INPUTS,
      "error - gaussianfit input channel name: ", "error - gaussianfit attribute: ");
  std::vector<float> values;
  for (const char* label : initialvalueslabels)
    values.push_back(util::getRequiredAttribute<float>(node, label));
  return std::make_shared<gaussianfit>(name, inputs, values);
}

gaussianfit::gaussianfit(const std::string& name, const std::vector<channels::channelPtr>& inputs,
                         const std::vector<float>& values)
    : interpreterdevice(name, GAUSSIANFIT), _worker(new vantor::active_object(1)) {
  // Its writes wait on the channels behind it, so on their devices: a lane
  // of its own.
  setWriteLane(this);
  if (values.size() != 4) logException("error - required gaussianfit inital values are missing");
  _regressionOptions[0] = values[0];
  _regressionOptions[1] = values[1];
  _regressionOptions[4] = values[2];
  std::string why;
  const int refused = refusedOption(_regressionOptions, why);
  if (refused >= 0)
    logException(std::string("error - gaussianfit attribute: ") + kOptionRules[refused].attribute +
                 ": " + why);
  // Truncated, as the number of peaks always was; checked in float first.
  const float peaks = std::trunc(values[3]);
  if (!(peaks >= 0 && peaks <= kMostPeaks))
    logException("error - gaussianfit attribute: num_peaks: num_peaks must be 0 to " +
                 std::to_string(kMostPeaks));
  _numPeaks = static_cast<int32_t>(peaks);
  if (inputs.size() != INPUTS) logException("error - required gaussianfit attributes are missing");
  m_inputs = inputs;
  for (const subwirekind& kind : kSubwires) {
    auto sub = std::make_shared<gaussianfit>(kind.type, kind.direction, inputs, this);
    if (kind.arraySize != 0) sub->setArraySize(kind.arraySize);
    m_wireMap[kind.name] = sub;
  }
  // Watched once the sub-wires exist that the jobs publish on.
  if (ideviceActive())
    for (const channels::channelPtr& c : m_inputs) c->addClientHandler(this);
  _worker->start();
}

gaussianfit::gaussianfit(KELChannelDataType type, KELChannelDataDirection direction,
                         const std::vector<channels::channelPtr>& inputs, gaussianfit* owner)
    : interpreterdevice(type, direction, GAUSSIANFIT), _parent(owner) {
  if (inputs.size() == INPUTS) m_inputs = inputs;
}

gaussianfit::~gaussianfit() {
  // No job may run on a half-destroyed IDevice.
  if (_worker) {
    _worker->stop();
    _worker->join();
    _worker.reset();
  }
}

template <typename F>
void gaussianfit::post(F job) {
  gaussianfit* owner = _parent != nullptr ? _parent : this;
  if (owner->_worker) owner->_worker->post(std::move(job));
}

void gaussianfit::clientUpdate(channels::channel& c) {
  switch (channelindex(c.name())) {
    case HCC:
      break;
    case INTEGRATION_TIME:
      _integrationTime.store(static_cast<float>(c.intValue()));
      break;
    case CURRENT: {
      // A value of another kind is no sample.
      const VantorDDS::PropertyValue value = c.value();
      if (value._d() != VantorDDS::kind::FloatSeq) break;
      // A fit that falls behind takes the newest sample only: one fit job
      // waits at most, and a waiting sample is replaced.
      bool queued;
      {
        std::lock_guard<std::mutex> guard(m_sampleMutex);
        m_waitingSample = value.floatValueSeq();
        queued = m_fitPosted;
        m_fitPosted = true;
      }
      if (!queued) post([this] { fitWaitingSample(); });
      break;
    }
    case BIAS_READBACK: {
      const float v = c.floatValue();
      post([this, v] { biasRdbk(v); });
      std::lock_guard<std::mutex> guard(m_stateMutex);
      _io.biasReadback = v;
      break;
    }
    case BIAS_COMMAND: {
      const float v = c.floatValue();
      post([this, v] { biasCmd(v); });
      std::lock_guard<std::mutex> guard(m_stateMutex);
      _io.biasCommand = v;
      break;
    }
    default:
      logMessage("[gaussianfit]:  clientupdate error!");
  }
}

void gaussianfit::serviceSetConst(const channels::channel& c) {
  const std::string wireName = c.wireName();
  gaussianfit* owner = _parent;
  if (owner == nullptr || m_inputs.size() != INPUTS) {
    refuseWrite("[gaussianfit]: error!!! " + wireName);
  } else if (wireName == "analog_out_bias") {
    stripdetail::forward("[gaussianfit]:", *m_inputs[BIAS_COMMAND], c.setPoint().floatValue());
  } else if (wireName == "digital_out_initiate") {
    stripdetail::forward("[gaussianfit]:", *m_inputs[INITIATE], c.setPoint().booleanValue());
  } else if (wireName == kOptionsWire) {
    const VantorDDS::PropertyValue sp = c.setPoint();
    if (sp._d() != VantorDDS::kind::FloatSeq || sp.floatValueSeq().length() != 5) {
      refuseWrite(kOptionsSize);
      return;
    }
    VantorDDS::FloatSeq options = sp.floatValueSeq();
    std::array<float, 5> values;
    std::copy(options.begin(), options.end(), values.begin());
    std::string why;
    if (refusedOption(values, why) >= 0) {
      refuseWrite("Error! gaussianfit " + why + "!");
      return;
    }
    post([owner, options]() mutable { owner->regressionOptions(std::move(options)); });
  } else if (wireName == kWindowWire) {
    const VantorDDS::PropertyValue sp = c.setPoint();
    const std::string why =
        sp._d() == VantorDDS::kind::Int ? windowRefusal(sp.intValue()) : "value not an integer";
    if (!why.empty()) {
      refuseWrite("Error! gaussianfit " + why + "!");
      return;
    }
    const int window = sp.intValue();
    post([owner, window] { owner->confidenceWindow(window); });
  } else {
    refuseWrite("[gaussianfit]: error!!! " + wireName);
  }
}

// Its first bias readback also publishes the options and the window, so
// every gaussianfit's option channels get a value.
void gaussianfit::biasRdbk(float value) {
  subwire("analog_in_bias")->updateChannels(value);
  if (m_optionsPublished) return;
  m_optionsPublished = true;
  const std::array<float, 5> options = regressionOptionValues();
  subwire(kOptionsWire)->updateChannels(VantorDDS::FloatSeq(options.begin(), options.end()));
  subwire(kWindowWire)->updateChannels(static_cast<int>(confidenceWindowValue()));
}

void gaussianfit::biasCmd(float value) { subwire("analog_out_bias")->updateChannels(value); }

void gaussianfit::regressionOptions(VantorDDS::FloatSeq options) {
  if (options.length() != 5) {
    logMessage(kOptionsSize);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    for (uint32_t i = 0; i < 5; ++i) _regressionOptions[i] = options[i];
  }
  subwire(kOptionsWire)->updateChannels(options);
}

void gaussianfit::confidenceWindow(int window) {
  {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    _confidenceWindow = window;
  }
  subwire(kWindowWire)->updateChannels(window);
}

std::array<float, 5> gaussianfit::regressionOptionValues() const {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  return _regressionOptions;
}

int32_t gaussianfit::confidenceWindowValue() const {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  return _confidenceWindow;
}

gaussianfit::gaussianfit_io gaussianfit::getIO() const {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  return _io;
}

void gaussianfit::fitWaitingSample() {
  VantorDDS::FloatSeq sample;
  {
    std::lock_guard<std::mutex> guard(m_sampleMutex);
    std::swap(sample, m_waitingSample);
    m_fitPosted = false;
  }
  processBeamProperties(std::move(sample));
}

void gaussianfit::processBeamProperties(VantorDDS::FloatSeq sample) {
  if (sample.length() != kSampleSize) {
    logMessage("Error! Q51 variant value not size 135!");
    return;
  }
  const VantorDDS::FloatSeq strips(sample.begin(), sample.begin() + kStrips);
  subwire("variant_in_channels")->updateChannels(strips);
  {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    _io.sampleValue129 = sample[129];
    _io.sampleValue130 = sample[130];
  }
  for (int32_t pass = 0; pass < _numPeaks; ++pass) {
    std::string suffix;
    float channels[kStrips];
    for (uint32_t i = 0; i < kStrips; ++i) channels[i] = strips[i];
    if (_numPeaks == 2) {
      const uint32_t first = pass == 0 ? 64 : 0;
      for (uint32_t i = first; i < first + 64; ++i) channels[i] = 0;
      if (pass == 1) suffix = "_2";
    }
    float result[4];
    if (!processAxisData(channels, result[0], result[1], result[2], result[3]))
      for (float& r : result) r = kFailedFit;
    {
      std::lock_guard<std::mutex> guard(m_stateMutex);
      std::copy(channels, channels + kStrips, _io.channels);
      _io.position = result[0];
      _io.sigma = result[1];
      _io.amplitude = result[2];
      _io.confidence = result[3];
    }
    VantorDDS::FloatSeq record(sample.begin(), sample.end());
    record.push_back(_integrationTime.load());
    for (float r : result) record.push_back(r);
    record.push_back(sample[129]);
    record.push_back(sample[130]);
    subwire("analog[142]_in_gaussian_data" + suffix)->updateChannels(record);
    const char* const names[] = {"analog_in_position", "analog_in_sigma", "analog_in_amplitude",
                                 "analog_in_confidence"};
    for (int i = 0; i < 4; ++i) subwire(names[i] + suffix)->updateChannels(result[i]);
  }
}

bool gaussianfit::processAxisData(float* data, float& position, float& sigma, float& amplitude,
                                  float& confidence) {
  const std::array<float, 5> options = regressionOptionValues();
  kel_math::LeastSquaresFitParams<float> params;
  params.fraction = options[0] / 100;
  params.minPeak = options[2];
  params.minSum = options[3];
  // Checked where they were taken; checked again before the conversion.
  if (!roundedInto(options[1], kNarrowestFitHalfWidth, kWidestHalfWidth, params.halfWidth) ||
      !roundedInto(options[4], 0, kHighestPower, params.power))
    return false;
  kel_math::NormalDistribution<float> distribution(data, kStrips, 0);
  if (kel_math::LeastSquaresFit<float>(distribution, params).fit(false) != 0) return false;
  position = distribution.mean();
  sigma = distribution.sd();
  amplitude = distribution.peakHeight();
  kel_math::WindowParams window;
  window.halfWidth = confidenceWindowValue();
  kel_math::FitResidual<float> residual(distribution, window);
  residual.compute();
  confidence = residual.qualityPercent();
  return true;
}

}  // namespace interpreter_X5
