/*
 * Turns two strip samples, one per axis, into a beam position, width, height and currents. An
 * update of the hcc input or of either current input reruns the whole computation: offsets come
 * off, gains are applied for the fit, each axis is fitted and the results go out on sub-wires. The
 * sub-wires are objects of this same class that share the owner's inputs, and a bias or initiate
 * write is forwarded to the X and then the Y channel. Updates and the clearing of offsets hold
 * m_stateMutex, while the calls that drive the hardware or average offsets take turns on
 * m_operationMutex.
 */
#include "analysis/ionchamber.h"

#include <cmath>
#include <thread>

#include "core/interpreterlog.h"
#include "kel_math/NormalDistribution.h"

namespace interpreter_X5 {

const char* const ionchamber::inputchnlabels[9] = {"hcc",       "currentx",  "currenty",
                                                   "biasrdbkx", "biascmdx",  "biasrdbky",
                                                   "biascmdy",  "initiatex", "initiatey"};

const char* const ionchamber::subwirelabels[18] = {
    "digital_out_initiate",   "digital_out_position",    "analog_out_bias",
    "int_in_position",        "analog_in_bias",          "analog_in_beamcurrent",
    "analog_in_xcurrent",     "analog_in_ycurrent",      "variant_in_channelsx",
    "variant_in_channelsy",   "analog_in_xpos_actual",   "analog_in_ypos_actual",
    "analog_in_width_actual", "analog_in_height_actual", "analog_in_xpos_target",
    "analog_in_ypos_target",  "analog_in_width_target",  "analog_in_height_target"};

namespace {

// These index m_inputs and follow the order of inputchnlabels, so the two lists must change
// together. INPUTS is their count, 9.
enum {
  HCC,
  CURRENT_X,
  CURRENT_Y,
  BIAS_READBACK_X,
  BIAS_COMMAND_X,
  BIAS_READBACK_Y,
  BIAS_COMMAND_Y,
  INITIATE_X,
  INITIATE_Y,
  INPUTS
};

// The exact length a sample must have. Only its leading strip values are used below.
const uint32_t kSamples = 131;
// The midpoint of 1 and 128, (1 + 128) / 2. Taking it from a fitted mean of 70 gives a position of
// 5.5.
const float kCentre = 64.5f;

struct subwirekind {
  const char* name;
  KELChannelDataType type;
  KELChannelDataDirection direction;
};

// The constructor makes one sub-wire per row and files it under this name, so a name passed to
// subwire() below needs a matching row here.
const subwirekind kSubwires[] = {
    {"digital_out_initiate", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_position", KEL_ChannelDigital, KEL_ChannelOut},
    {"analog_out_bias", KEL_ChannelAnalog, KEL_ChannelOut},
    {"int_in_position", KEL_ChannelInteger, KEL_ChannelIn},
    {"analog_in_beamcurrent", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_xcurrent", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_ycurrent", KEL_ChannelAnalog, KEL_ChannelIn},
    {"variant_in_channelsx", KEL_ChannelVariant, KEL_ChannelIn},
    {"variant_in_channelsy", KEL_ChannelVariant, KEL_ChannelIn},
    {"analog_in_bias", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_xpos_actual", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_ypos_actual", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_width_actual", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_height_actual", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_xpos_target", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_ypos_target", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_width_target", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_height_target", KEL_ChannelAnalog, KEL_ChannelIn},
};

// The two samples when both are float sequences of the right size; a wrong
// kind is ignored, a wrong size reported.
bool samplesOf(const std::vector<channels::channelPtr>& inputs, VantorDDS::PropertyValue& x,
               VantorDDS::PropertyValue& y, bool& wrongKind) {
  // Both values are taken once, so the checks here and the caller's arithmetic work on the same
  // pair.
  x = inputs[CURRENT_X]->value();
  y = inputs[CURRENT_Y]->value();
  wrongKind = x._d() != VantorDDS::kind::FloatSeq || y._d() != VantorDDS::kind::FloatSeq;
  if (wrongKind) return false;
  if (x.floatValueSeq().length() != kSamples || y.floatValueSeq().length() != kSamples) {
    logMessage("Error! Q51 variant value not size 131!");
    return false;
  }
  return true;
}

// An input without a value yet reads 0.
float floatOf(const channels::channel& c) {
  // A value of another kind, such as an integer, reads 0 as well.
  return c.value()._d() == VantorDDS::kind::Float ? c.floatValue() : 0.0f;
}

// Rounded away from zero, then limited to the strips.
int windowBound(float v) {
  const float rounded = v > 0 ? std::ceil(v) : std::floor(v);
  // Written as a negated test so that NaN also gives 0; it would pass a plain "rounded <= 0" and
  // reach the int conversion, which is undefined for it. The upper limit is likewise applied
  // before converting.
  if (!(rounded > 0)) return 0;
  if (rounded > 127) return 127;
  return static_cast<int>(rounded);
}

// Sums the strips within three sigma of the mean, both ends included. Mean 64.5 and sigma 2 give
// 58.5 and 70.5, rounded up to 59 and 71, so 13 strips are added. A window wholly off one end
// shrinks to that end's strip.
float windowSum(const float* strips, float mean, float sigma) {
  const int first = windowBound(mean - 3 * sigma);
  const int last = windowBound(mean + 3 * sigma);
  float sum = 0;
  for (int i = first; i <= last; ++i) sum += strips[i];
  return sum;
}

}  // namespace

ideviceptr ionchamber::createionchamber(channels::channelTable& channels, const std::string& name,
                                        const XMLNode& node) {
  return std::make_shared<ionchamber>(
      name, stripdetail::readInputs(
                channels, name, node, inputchnlabels, INPUTS,
                "error - ionchamber input channel name: ", "error - ionchamber attribute: "));
}

ionchamber::ionchamber(const std::string& name, const std::vector<channels::channelPtr>& inputs)
    : stripdetector(name, IONCHAMBER) {
  // Its writes wait on the channels behind it, so on their devices: a lane
  // of its own.
  setWriteLane(this);
  if (inputs.size() != INPUTS) logException("error - required ionchamber attributes are missing");
  for (const subwirekind& kind : kSubwires)
    m_wireMap[kind.name] = std::make_shared<ionchamber>(kind.type, kind.direction, inputs, this);
  // Comes after the sub-wires are in the map, because handling an input update publishes on them.
  takeInputs(inputs, true);
}

// Makes a sub-wire. It takes the owner's inputs so that a write can be forwarded directly; a list
// of the wrong size is not taken, which is why serviceSetConst tests the size before indexing.
ionchamber::ionchamber(KELChannelDataType type, KELChannelDataDirection direction,
                       const std::vector<channels::channelPtr>& inputs, ionchamber* owner)
    : stripdetector(type, direction, IONCHAMBER), _parent(owner) {
  if (inputs.size() == INPUTS) takeInputs(inputs, false);
}

ionchamber::~ionchamber() = default;

void ionchamber::clearOffsets() {
  // Held across both steps, so an update never combines cleared strip offsets with the old hcc
  // offset.
  std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
  stripdetector::clearOffsets();
  _hccOffset = 0;
}

void ionchamber::clientUpdateConst(const channels::channel& c) {
  std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
  switch (channelindex(c.name())) {
    case HCC:
    case CURRENT_X:
    case CURRENT_Y:
      // Whichever of the three changed, the current values of all of them are read again.
      processActualBeamProperties();
      break;
    case BIAS_READBACK_X: {
      const float v = c.floatValue();
      subwire("analog_in_bias")->updateChannels(v);
      _io.biasReadback = v;
      break;
    }
    case BIAS_COMMAND_X: {
      const float v = c.floatValue();
      subwire("analog_out_bias")->updateChannels(v);
      _io.biasCommand = v;
      break;
    }
    // The bias sub-wires follow the X axis alone. These cases keep Y updates from being logged as
    // errors.
    case BIAS_READBACK_Y:
    case BIAS_COMMAND_Y:
      break;
    default:
      logMessage("IONCHAMBER: error!");
  }
}

void ionchamber::serviceSetConst(const channels::channel& c) {
  const std::string wireName = c.wireName();
  if (m_inputs.size() == INPUTS && wireName == "analog_out_bias") {
    const float v = c.setPoint().floatValue();
    // Y is written only if forwarding to X reported success, so a refused X write leaves Y as it
    // was.
    if (stripdetail::forward("IONCHAMBER:", *m_inputs[BIAS_COMMAND_X], v))
      stripdetail::forward("IONCHAMBER:", *m_inputs[BIAS_COMMAND_Y], v);
  } else if (m_inputs.size() == INPUTS && wireName == "digital_out_initiate") {
    const bool b = c.setPoint().booleanValue();
    if (stripdetail::forward("IONCHAMBER:", *m_inputs[INITIATE_X], b))
      stripdetail::forward("IONCHAMBER:", *m_inputs[INITIATE_Y], b);
  } else {
    refuseWrite("IONCHAMBER: error!!! " + wireName);
  }
}

void ionchamber::processActualBeamProperties() {
  VantorDDS::PropertyValue xValue, yValue;
  bool wrongKind = false;
  // Without a usable pair nothing is published and the previous results stand.
  if (!samplesOf(m_inputs, xValue, yValue, wrongKind)) return;
  const VantorDDS::FloatSeq& sx = xValue.floatValueSeq();
  const VantorDDS::FloatSeq& sy = yValue.floatValueSeq();

  VantorDDS::FloatSeq x, y;
  x.length(strips);
  y.length(strips);
  float fx[128], fy[128];
  // Two versions of each strip are kept. With reading 5, offset 1 and gain 2, the published and
  // stored value is 4, while the fit sees 8.
  for (uint32_t i = 0; i < strips; ++i) {
    x[i] = sx[i] - _offsetsX[i];
    y[i] = sy[i] - _offsetsY[i];
    _io.xChannels[i] = x[i];
    _io.yChannels[i] = y[i];
    fx[i] = x[i] * _gainsX[i];
    fy[i] = y[i] * _gainsY[i];
  }
  subwire("variant_in_channelsx")->updateChannels(x);
  subwire("variant_in_channelsy")->updateChannels(y);

  float mx = 0, sdx = 0, my = 0, sdy = 0;
  // Both axes must fit. If X fails, Y is not tried and the failure branch covers both.
  if (processAxisData(fx, mx, sdx) && processAxisData(fy, my, sdy)) {
    _io.xPosition = mx - kCentre;
    _io.yPosition = my - kCentre;
    _io.width = sdx;
    _io.height = sdy;
    // Summed from the offset-corrected strips, not the gain-scaled ones, so the gains affect the
    // currents only through the fitted window.
    _io.xCurrent = windowSum(_io.xChannels, mx, sdx);
    _io.yCurrent = windowSum(_io.yChannels, my, sdy);
    _io.beamCurrent = floatOf(*m_inputs[HCC]) - _hccOffset;
    subwire("analog_in_xcurrent")->updateChannels(_io.xCurrent, "A");
    subwire("analog_in_ycurrent")->updateChannels(_io.yCurrent, "A");
    subwire("analog_in_beamcurrent")->updateChannels(_io.beamCurrent, "A");
    subwire("analog_in_xpos_actual")->updateChannels(_io.xPosition);
    subwire("analog_in_ypos_actual")->updateChannels(_io.yPosition);
    subwire("analog_in_width_actual")->updateChannels(_io.width);
    subwire("analog_in_height_actual")->updateChannels(_io.height);
  } else {
    // Either axis failing marks both positions with kFailedFit, so a position from one good axis
    // is not shown beside a stale one. The current sub-wires are not updated.
    _io.xPosition = _io.yPosition = kFailedFit;
    _io.width = _io.height = 0;
    subwire("analog_in_xpos_actual")->updateChannels(_io.xPosition);
    subwire("analog_in_ypos_actual")->updateChannels(_io.yPosition);
  }
}

// On a failed fit it returns false before writing mean or sigma, so they count only when it
// returns true.
bool ionchamber::processAxisData(const float* data, float& mean, float& sigma) {
  kel_math::NormalDistribution<float> distribution(const_cast<float*>(data), strips, 1);
  kel_math::ThresholdParams<float> params;
  params.fraction = 0.15f;
  if (kel_math::ThresholdMomentsFit<float>(distribution, params).fit() != 0) return false;
  mean = distribution.mean();
  sigma = distribution.sd();
  return true;
}

// Gives averageOffsets three callbacks: one fetches a pair of samples or reports that there is
// none usable, one adds up the hcc input and one turns that sum into _hccOffset. Four hcc readings
// of 1, 2, 3 and 2 sum to 8 and give an offset of 2.
void ionchamber::applyOffsets(unsigned samples) {
  std::lock_guard<std::mutex> operation(m_operationMutex);
  // The callbacks hold this by reference, so they must not outlive this call.
  double sumHcc = 0;
  averageOffsets(
      samples, "IONCHAMBER",
      [this](std::array<float, strips>& x, std::array<float, strips>& y) {
        VantorDDS::PropertyValue xValue, yValue;
        bool wrongKind = false;
        if (!samplesOf(m_inputs, xValue, yValue, wrongKind)) return false;
        const VantorDDS::FloatSeq& sx = xValue.floatValueSeq();
        const VantorDDS::FloatSeq& sy = yValue.floatValueSeq();
        // Raw readings, with neither the present offsets nor the gains applied, so an earlier
        // calibration does not leak into the new one.
        for (uint32_t i = 0; i < strips; ++i) {
          x[i] = sx[i];
          y[i] = sy[i];
        }
        return true;
      },
      [this, &sumHcc] { sumHcc += floatOf(*m_inputs[HCC]); },
      [this, &sumHcc, samples] { _hccOffset = static_cast<float>(sumHcc / samples); });
}

void ionchamber::initiate() {
  // Waits for a running applyOffsets, which holds this mutex until its averaging is done.
  std::lock_guard<std::mutex> operation(m_operationMutex);
  m_inputs[INITIATE_X]->setBooleanValue(true);
  m_inputs[INITIATE_Y]->setBooleanValue(true);
}

// Writes false to the channels that initiate sets. Sharing its mutex keeps the two calls from
// interleaving and leaving the axes in different states.
void ionchamber::abort() {
  std::lock_guard<std::mutex> operation(m_operationMutex);
  m_inputs[INITIATE_X]->setBooleanValue(false);
  m_inputs[INITIATE_Y]->setBooleanValue(false);
}

// Sets both axes under one lock, so two callers cannot leave X and Y with different values.
// _io.biasCommand is not touched here; it changes when the X command channel's update arrives.
void ionchamber::setBias(float bias) {
  std::lock_guard<std::mutex> operation(m_operationMutex);
  m_inputs[BIAS_COMMAND_X]->setFloatValue(bias);
  m_inputs[BIAS_COMMAND_Y]->setFloatValue(bias);
}

}  // namespace interpreter_X5
