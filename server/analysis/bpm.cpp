/*
 * Turns the raw 32-strip samples of a beam position monitor into published currents, position and
 * size, and passes client commands back to the hardware channels. One owning device watches seven
 * input channels and publishes on twenty sub-wires, each itself a bpm object that points back to
 * its owner. An input update enters at clientUpdateConst, which picks the processing by channel
 * and keeps the latest results in _io for getIO. A client's write enters at serviceSetConst and is
 * forwarded to the matching input channel. The script operations write those channels directly and
 * run one at a time under m_operationMutex.
 */
#include "analysis/bpm.h"

#include <thread>

#include "analysis/detector.h"
#include "core/interpreterlog.h"
#include "kel_math/NormalDistribution.h"

namespace interpreter_X5 {

// The order has to match the enum CURRENT to INITIATE below, whose values index m_inputs. Moving a
// label without its enumerator would bind a channel to the wrong role.
const char* const bpm::inputchnlabels[7] = {"current", "limitA",   "limitB",  "biasrdbk",
                                            "biascmd", "actuator", "initiate"};

// Not the order of creation: analog_in_bias is fifth here but twelfth in kSubwires, so an index
// into one list must not be used for the other. The keys of m_wireMap come from kSubwires.
const char* const bpm::subwirelabels[20] = {"digital_out_initiate",
                                            "digital_out_position",
                                            "analog_out_bias",
                                            "int_in_position",
                                            "analog_in_bias",
                                            "analog_in_beamcurrent",
                                            "analog_in_xcurrent",
                                            "analog_in_ycurrent",
                                            "analog_in_beamcurrent_noscale",
                                            "analog_in_xcurrent_noscale",
                                            "analog_in_ycurrent_noscale",
                                            "variant_in_channels",
                                            "analog_in_xpos_actual",
                                            "analog_in_ypos_actual",
                                            "analog_in_width_actual",
                                            "analog_in_height_actual",
                                            "analog_in_xpos_target",
                                            "analog_in_ypos_target",
                                            "analog_in_width_target",
                                            "analog_in_height_target"};

namespace {

// INPUTS, coming last, is the number of inputs (7) and serves as the completeness check before
// m_inputs is indexed.
enum { CURRENT, LIMIT_A, LIMIT_B, BIAS_READBACK, BIAS_COMMAND, ACTUATOR, INITIATE, INPUTS };

// Two axes of 16 strips; a sample of another length is not processed.
const size_t kSamples = 32;
// The middle of strip indices 0 to 15. A fitted mean of 9.0 is published as position 1.5, one of
// 7.5 as 0.
const float kCentre = 7.5f;

struct subwirekind {
  const char* name;
  KELChannelDataType type;
  KELChannelDataDirection direction;
};

// In the order they are made.
const subwirekind kSubwires[] = {
    {"digital_out_initiate", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_position", KEL_ChannelDigital, KEL_ChannelOut},
    {"analog_out_bias", KEL_ChannelAnalog, KEL_ChannelOut},
    {"int_in_position", KEL_ChannelInteger, KEL_ChannelIn},
    {"analog_in_beamcurrent", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_xcurrent", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_ycurrent", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_beamcurrent_noscale", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_xcurrent_noscale", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_ycurrent_noscale", KEL_ChannelAnalog, KEL_ChannelIn},
    {"variant_in_channels", KEL_ChannelVariant, KEL_ChannelIn},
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

// The sub-wires a limit switch in error reaches, in this order.
const char* const kPositionWires[] = {
    "analog_in_xpos_actual",   "analog_in_ypos_actual", "analog_in_width_actual",
    "analog_in_height_actual", "analog_in_xcurrent",    "analog_in_ycurrent",
    "analog_in_beamcurrent",   "digital_out_position",  "int_in_position"};

// A switch that has reported nothing yet reads as open.
bool switchClosed(const channels::channel& c) {
  // The kind is tested first so that the boolean is read only from a value that holds one. Both
  // reads use the same local value, so an update in between cannot mix them.
  const VantorDDS::PropertyValue v = c.value();
  return v._d() == VantorDDS::kind::Boolean && v.booleanValue();
}

}  // namespace

void scaleToUnitPrefix(float& value, std::string& unit) {
  // The comparisons and the division are done in double; only the result is narrowed to float.
  // Values of 1 and above keep their unit.
  const double v = value;
  if (v >= 1) return;
  struct prefix {
    double from;
    const char* text;
  };
  // Ordered from the largest down, so the first match is the largest prefix the value reaches:
  // 0.0005 A fails at m, matches u and becomes 500 uA.
  static const prefix kPrefixes[] = {{1e-3, "m"}, {1e-6, "u"}, {1e-9, "n"}, {1e-12, "p"}};
  for (const prefix& p : kPrefixes) {
    if (v >= p.from) {
      value = static_cast<float>(v / p.from);
      unit = p.text + unit;
      return;
    }
  }
  // Whatever is below 1e-12 ends here untested, so the number can be less than 1: 1e-16 A becomes
  // 0.1 fA, and 0 becomes 0 fA.
  value = static_cast<float>(v / 1e-15);
  unit = "f" + unit;
}

ideviceptr bpm::createbpm(channels::channelTable& channels, const std::string& name,
                          const XMLNode& node) {
  return std::make_shared<bpm>(
      name, stripdetail::readInputs(channels, name, node, inputchnlabels, INPUTS,
                                    "error - bpm input channel name: ", "error - bpm attribute: "));
}

// Builds the owning device. Each sub-wire gets the same inputs and a plain pointer to this;
// m_wireMap owns the sub-wires, so a shared pointer back would form a cycle that is never
// released.
bpm::bpm(const std::string& name, const std::vector<channels::channelPtr>& inputs)
    : stripdetector(name, BPM) {
  // Its writes wait on the channels behind it, so on their devices: a lane
  // of its own.
  setWriteLane(this);
  if (inputs.size() != INPUTS) logException("error - required bpm attributes are missing");
  for (const subwirekind& kind : kSubwires)
    m_wireMap[kind.name] = std::make_shared<bpm>(kind.type, kind.direction, inputs, this);
  // Watched once the sub-wires exist that the processing publishes on.
  takeInputs(inputs, true);
}

bpm::bpm(KELChannelDataType type, KELChannelDataDirection direction,
         const std::vector<channels::channelPtr>& inputs, bpm* owner)
    : stripdetector(type, direction, BPM), _parent(owner) {
  // A sub-wire keeps the inputs so that it can forward writes, but does not watch them; the owner
  // alone processes updates. With an incomplete list nothing is taken, which serviceSetConst
  // checks before it indexes.
  if (inputs.size() == INPUTS) takeInputs(inputs, false);
}

bpm::~bpm() = default;

void bpm::clientUpdateConst(const channels::channel& c) {
  // Held for the whole dispatch, so the processing of one channel's update ends before that of
  // another begins.
  std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
  switch (channelindex(c.name())) {
    case CURRENT:
      processActualBeamProperties();
      break;
    case LIMIT_A:
    case LIMIT_B:
      processBPMPosition();
      break;
    case BIAS_READBACK:
      subwire("analog_in_bias")->updateChannels(c);
      _io.biasReadback = c.floatValue();
      break;
    case BIAS_COMMAND:
      subwire("analog_out_bias")->updateChannels(c);
      _io.biasCommand = c.floatValue();
      break;
    case ACTUATOR:
      subwire("digital_out_position")->updateChannels(c);
      // Inverted on purpose of the field: a true actuator command gives 0, a false one gives 1.
      _io.actuatorOff = c.booleanValue() ? 0 : 1;
      break;
    // Nothing is published for this channel; without the case its updates would be logged as
    // errors by the default branch.
    case INITIATE:
      break;
    default:
      logMessage("BPM: error!");
  }
}

// The name of the written wire selects the input that takes the value. Only the three output wires
// have one, so a write to a wire such as analog_in_bias is refused.
void bpm::serviceSetConst(const channels::channel& c) {
  const std::string wireName = c.wireName();
  if (m_inputs.size() != INPUTS) {
    refuseWrite("BPM: error!!!");
  } else if (wireName == "analog_out_bias") {
    stripdetail::forward("BPM:", *m_inputs[BIAS_COMMAND], c.setPoint().floatValue());
  } else if (wireName == "digital_out_initiate") {
    stripdetail::forward("BPM:", *m_inputs[INITIATE], c.setPoint().booleanValue());
  } else if (wireName == "digital_out_position") {
    stripdetail::forward("BPM:", *m_inputs[ACTUATOR], c.setPoint().booleanValue());
  } else {
    refuseWrite("BPM: error!!!");
  }
}

// Derives the actuator position from the two switches: only A closed gives 0, only B closed gives
// 1, and neither or both give 2, which covers travel as well as contradictory switches.
void bpm::processBPMPosition() {
  const channels::channel& limitA = *m_inputs[LIMIT_A];
  // On an error the channel itself is passed to the nine wires and no position is worked out from
  // its value.
  if (limitA.error()) {
    for (const char* name : kPositionWires) subwire(name)->updateChannels(limitA);
    return;
  }
  // Clears what an earlier switch error left on the wires before new values are published.
  for (const char* name : kPositionWires) subwire(name)->updateChannelErrors(false, "");
  const bool a = switchClosed(limitA);
  const bool b = switchClosed(*m_inputs[LIMIT_B]);
  const int position = (a && !b) ? 0 : (b && !a) ? 1 : 2;
  // This wire can only say true for position 0; clients that must tell 1 from 2 need
  // int_in_position.
  subwire("digital_out_position")->updateChannels(position == 0);
  subwire("int_in_position")->updateChannels(position);
}

void bpm::processActualBeamProperties() {
  // A local value, because sample below refers into it and has to stay unchanged through the whole
  // calculation.
  const VantorDDS::PropertyValue value = m_inputs[CURRENT]->value();
  if (value._d() != VantorDDS::kind::FloatSeq) return;
  const VantorDDS::FloatSeq& sample = value.floatValueSeq();
  if (sample.length() != kSamples) {
    logMessage("Error! Q77 variant value not size 32!");
    return;
  }
  const timespec stamp = m_inputs[CURRENT]->timestamp();
  // Sets the sample's time on the wire and returns it, so that the stamp is in place before the
  // caller publishes the value.
  auto stamped = [&](const char* name) {
    std::shared_ptr<wire> w = subwire(name);
    w->updateTimestamp(stamp);
    return w;
  };

  float fx[16], fy[16];
  float sx = 0, sy = 0;
  VantorDDS::FloatSeq corrected;
  corrected.length(kSamples);
  // Swaps the axes: the board sends y first, but corrected holds x first. For i = 0, x comes from
  // sample[16] and goes to corrected[0], while y comes from sample[0] and goes to corrected[16].
  // Gains enter only fx and fy, the input of the fits; the published strips and the sums are
  // corrected for offset alone.
  for (size_t i = 0; i < strips; ++i) {
    const float x = sample[16 + i] - _offsetsX[i];
    const float y = sample[i] - _offsetsY[i];
    corrected[i] = x;
    corrected[16 + i] = y;
    _io.xChannels[i] = x;
    _io.yChannels[i] = y;
    fx[i] = x * _gainsX[i];
    fy[i] = y * _gainsY[i];
    sx += x;
    sy += y;
  }
  stamped("variant_in_channels")->updateChannels(corrected);

  // Each axis sum is a reading of the whole beam, so the beam current is their mean: sums of 2 nA
  // and 4 nA give 3 nA.
  const float beam = (sx + sy) / 2;
  _io.beamCurrent = beam;
  _io.xCurrent = sx;
  _io.yCurrent = sy;
  stamped("analog_in_xcurrent_noscale")->updateChannels(sx);
  stamped("analog_in_ycurrent_noscale")->updateChannels(sy);
  stamped("analog_in_beamcurrent_noscale")->updateChannels(beam);
  const std::pair<const char*, float> scaled[] = {
      {"analog_in_xcurrent", sx}, {"analog_in_ycurrent", sy}, {"analog_in_beamcurrent", beam}};
  // Each current starts again from amperes, since scaleToUnitPrefix changes both arguments: 3e-9
  // goes out as 3 with the unit nA. The noscale wires above carry the plain amperes.
  for (const auto& [name, amperes] : scaled) {
    float v = amperes;
    std::string unit = "A";
    scaleToUnitPrefix(v, unit);
    stamped(name)->updateChannels(v, unit);
  }

  float mx = 0, sdx = 0, my = 0, sdy = 0;
  // Position and size are valid only as a set: if either axis fails, all four results become
  // kFailedFit. When x fails, y is not fitted at all.
  if (processAxisData(fx, mx, sdx) && processAxisData(fy, my, sdy)) {
    _io.xPosition = mx - kCentre;
    _io.yPosition = my - kCentre;
    _io.width = sdx;
    _io.height = sdy;
  } else {
    _io.xPosition = _io.yPosition = _io.width = _io.height = kFailedFit;
  }
  const std::pair<const char*, float> results[] = {{"analog_in_xpos_actual", _io.xPosition},
                                                   {"analog_in_ypos_actual", _io.yPosition},
                                                   {"analog_in_width_actual", _io.width},
                                                   {"analog_in_height_actual", _io.height}};
  // All four are stamped before the first is published, so a client reacting to the x position
  // already finds this sample's time on the other three.
  for (const auto& result : results) subwire(result.first)->updateTimestamp(stamp);
  for (const auto& result : results) subwire(result.first)->updateChannels(result.second);
}

bool bpm::processAxisData(const float* data, float& mean, float& sigma) {
  // The distribution takes a non-const pointer, hence the cast. data is one axis of gain-corrected
  // strips.
  kel_math::NormalDistribution<float> distribution(const_cast<float*>(data), strips, 1);
  kel_math::ThreePointFitParams<float> params;
  params.minPeak = 1e-15f;
  params.tolerance = 1e-14f;
  params.edgeFraction = 0.5f;
  // Zero is the success code. On failure mean and sigma are left untouched, so the caller must not
  // use them.
  if (kel_math::ThreePointFit<float>(distribution, params).fit() != 0) return false;
  mean = distribution.mean();
  sigma = distribution.sd();
  return true;
}

// The average of n new samples, x from values 16..31, y from 0..15.
void bpm::applyOffsets(unsigned samples) {
  // Shared by the script operations, so one started during an averaging run waits until that run
  // has ended. Channel updates use m_stateMutex instead.
  std::lock_guard<std::mutex> operation(m_operationMutex);
  averageOffsets(
      samples, "BPM",
      [this](std::array<float, strips>& x, std::array<float, strips>& y) {
        // Supplies averageOffsets with one raw sample, without the current offsets subtracted.
        // Returning false reports that no usable sample was there.
        const VantorDDS::PropertyValue value = m_inputs[CURRENT]->value();
        if (value._d() != VantorDDS::kind::FloatSeq) return false;
        const VantorDDS::FloatSeq& sample = value.floatValueSeq();
        if (sample.length() != kSamples) {
          logMessage("Error! Q77 variant value not size 32!");
          return false;
        }
        for (size_t i = 0; i < strips; ++i) {
          x[i] = sample[16 + i];
          y[i] = sample[i];
        }
        return true;
      },
      [] {}, [] {});
}

void bpm::initiate() {
  std::lock_guard<std::mutex> operation(m_operationMutex);
  // Start and abort are the two values of the same channel, true here and false in abort.
  m_inputs[INITIATE]->setBooleanValue(true);
}

void bpm::abort() {
  std::lock_guard<std::mutex> operation(m_operationMutex);
  m_inputs[INITIATE]->setBooleanValue(false);
}

void bpm::setBias(float bias) {
  std::lock_guard<std::mutex> operation(m_operationMutex);
  // Only sends the command; _io.biasCommand changes when the channel reports back through
  // clientUpdateConst.
  m_inputs[BIAS_COMMAND]->setFloatValue(bias);
}

void bpm::setPosition(bool in) {
  std::lock_guard<std::mutex> operation(m_operationMutex);
  // True moves to the state reported as actuatorOff 0 once the channel's update arrives.
  m_inputs[ACTUATOR]->setBooleanValue(in);
}

}  // namespace interpreter_X5
