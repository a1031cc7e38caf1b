#ifndef INTERPRETER_X5_IOBOARDWIRE_H
#define INTERPRETER_X5_IOBOARDWIRE_H

// What the Y2 and Y8 wires share: analog and digital inputs and outputs, an
// initiate switch and a stop count. The traits give the board, its counts,
// where its records keep the digital inputs and the stop count, its
// subscriptions and its message texts. A record is decoded once per wire:
// the first analog input carries the observer, and the wire publishes every
// point from it.

#include <memory>
#include <string>
#include <vector>

#include "core/interpreterlog.h"
#include "wires/kelrecord.h"
#include "wires/kelwire.h"
#include "wires/loopboard.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

// What an I/O board's wire takes from its model: the board and its observer,
// and where the data record holds the digital inputs and the output record
// the stop count. Record types, point counts, data types and name are the
// board's own.
template <class B, class A, unsigned DigitalInputsAt, unsigned StopCountAt>
struct iotraits {
  typedef B board;
  typedef A application;
  typedef typename B::Data data;
  typedef typename B::Output output;
  static constexpr int analogs = B::kAnalogOutputs;
  static constexpr int digitals = B::kDigitalOutputs;
  static constexpr unsigned digitalInputsAt = DigitalInputsAt;
  static constexpr unsigned stopCountAt = StopCountAt;
  // Data first (at 50 ms), then configuration, calibration, output and value.
  static constexpr uint32_t subscriptions[5] = {B::kDataType, B::kConfigurationType,
                                                B::kCalibrationType, B::kOutputType, B::kValueType};
  static constexpr const char* name = B::kName;
};

template <class T>
class ioboardwire;

// An analog (K = KEL_ChannelAnalog) or digital point of the board.
template <class T, KELChannelDataType K>
class iopointwire : public kelpointwire<typename T::board> {
 public:
  typedef typename T::board board_t;

  class handler : public T::application {
   public:
    explicit handler(ioboardwire<T>* owner) : m_owner(owner) {}
    bool ProcessData(typename T::data* record) override {
      m_owner->publishData(record);
      return true;
    }
    bool ProcessBoardOutput(typename T::output* record) override {
      m_owner->publishOutput(record);
      return true;
    }

   private:
    ioboardwire<T>* const m_owner;
  };

  iopointwire(board_t* board, KELChannelDataDirection direction, int index, ioboardwire<T>* owner,
              bool observes)
      : kelpointwire<board_t>(K, board, direction, index), m_observes(observes), m_handler(owner) {}

  KELApplication* kelapplication() override { return m_observes ? &m_handler : nullptr; }

  // A write in either direction sets the output of the point's index and
  // waits for the board; the output record shows what it took. A refused
  // write, and a value that holds no number (refused before anything is
  // sent), is logged with the channel and why.
  void serviceSetConst(const wire::channel& c) override {
    KEL_Return result;
    const unsigned char index = static_cast<unsigned char>(this->m_index);
    const std::string text = std::string("Error setting ") + T::name;
    if (K == KEL_ChannelAnalog) {
      float value;
      if (!setPointAsFloat(c, &value)) {
        loopboard::refuse(c, text + " " + c.wireName(), "not a number");
        return;
      }
      this->m_device->SetAnalog(index, value, &result);
    } else {
      bool on;
      if (!setPointAsBool(c, &on)) {
        loopboard::refuse(c, text + " " + c.wireName(), "not a number");
        return;
      }
      this->m_device->SetDigital(index, on ? 1 : 0, &result);
    }
    if (result.Status != None) loopboard::refuse(c, text, result);
  }

 private:
  const bool m_observes;
  handler m_handler;
};

// "digital_out_initiate" and "int_out_stop_count".
template <class T>
class iocommandwire : public kelsettablewire<typename T::board, ioboardwire<T>> {
 public:
  iocommandwire(typename T::board* board, ioboardwire<T>* owner)
      : kelsettablewire<typename T::board, ioboardwire<T>>(KEL_ChannelDigital, KEL_ChannelOut,
                                                           board, owner) {}

  void serviceSetConst(const wire::channel& c) override {
    KEL_Return result;
    const std::string name = c.wireName();
    const std::string text = std::string("Error setting ") + T::name;
    bool on = false;
    int32_t count;
    if (name == "digital_out_initiate") {
      if (!setPointAsBool(c, &on)) {
        loopboard::refuse(c, text + " " + name, "not a number");
        return;
      }
      if (on)
        this->m_device->Initiate(&result);
      else
        this->m_device->Abort(&result);
    } else if (name == "int_out_stop_count") {
      if (!setPointAsInt32(c, &count)) {
        loopboard::refuse(c, text + " " + name, "not a 32-bit integer");
        return;
      }
      loopboard::stopCount(this->m_device, count, result);
    } else {
      loopboard::refuse(c, std::string(T::name) + "CommandWire ServiceSet() Error: " + name,
                        "no such command");
      return;
    }
    if (result.Status != None) {
      loopboard::refuse(c, text + "CommandWire", result);
      return;
    }
    // The board reports no state of its own for these: the taken command shows.
    if (name == "digital_out_initiate") this->updateChannels(on);
  }
};

template <class T>
class ioboardwire : public kelwire {
 public:
  typedef typename T::board board_t;
  typedef iopointwire<T, KEL_ChannelAnalog> analogwire;
  typedef iopointwire<T, KEL_ChannelDigital> digitalwire;
  typedef iocommandwire<T> commandwire;

  explicit ioboardwire(board_t* board) : kelwire(board), m_board(board) {
    add<analogwire>("analog_in_", KEL_ChannelIn, T::analogs, m_analogIn);
    add<analogwire>("analog_out_", KEL_ChannelOut, T::analogs, m_analogOut);
    add<digitalwire>("digital_in_", KEL_ChannelIn, T::digitals, m_digitalIn);
    add<digitalwire>("digital_out_", KEL_ChannelOut, T::digitals, m_digitalOut);
    m_wireMap["digital_out_initiate"] = std::make_shared<commandwire>(board, this);
    auto stop = std::make_shared<commandwire>(board, this);
    m_stopCount = stop.get();
    m_wireMap["int_out_stop_count"] = stop;
  }
  ioboardwire(board_t* board, KELChannelDataType type, KELChannelDataDirection direction)
      : kelwire(board, type, direction), m_board(board) {}

  std::vector<DataUpdateSubscription> subscriptions() override {
    std::vector<DataUpdateSubscription> list;
    for (int i = 0; i < 5; ++i)
      list.push_back({static_cast<KEL_DataTypes>(T::subscriptions[i]),
                      i == 0 ? KEL_Rate50ms : KEL_RateOnChange});
    return list;
  }
  // An asynchronous connect; 0.
  KEL_Error configure() override {
    m_board->Connect(KEL_PriorityNormal, nullptr);
    return None;
  }

  // The stop count; true.
  bool ProcessBoardOutput(typename T::output* const record) {
    if (m_stopCount) m_stopCount->updateChannels(loopboard::s32(record->bytes, T::stopCountAt));
    return true;
  }

  void publishOutput(typename T::output* const record) {
    ProcessBoardOutput(record);
    for (kelpointwire<board_t>* point : m_analogOut)
      point->updateChannels(loopboard::f32(record->bytes, 1 + 4 * point->index()));
    const uint8_t bits = record->bytes[0];
    for (kelpointwire<board_t>* point : m_digitalOut)
      point->updateChannels(((bits >> point->index()) & 1) != 0);
  }
  // The inputs only from a sample the board took since the last one shown
  // (samplegate.h); the record is kept whatever it holds.
  void publishData(typename T::data* const record) {
    keepData(record);
    if (!m_samples.freshBoard(record->bytes)) return;
    for (kelpointwire<board_t>* point : m_analogIn)
      point->updateChannels(loopboard::f32(record->bytes, 20 + 4 * point->index()));
    const uint8_t bits = record->bytes[T::digitalInputsAt];
    for (kelpointwire<board_t>* point : m_digitalIn)
      point->updateChannels(((bits >> point->index()) & 1) != 0);
  }

  board_t* board() const { return m_board; }

 protected:
  // What a board keeps of its data records; nothing here.
  virtual void keepData(typename T::data* const) {}

  board_t* const m_board;

 private:
  template <class P>
  void add(const char* prefix, KELChannelDataDirection direction, int count,
           std::vector<kelpointwire<board_t>*>& points) {
    for (int i = 0; i < count; ++i) {
      auto point = std::make_shared<P>(m_board, direction, i, this, m_wireMap.empty());
      points.push_back(point.get());
      m_wireMap[prefix + std::to_string(i + 1)] = point;
    }
  }

  std::vector<kelpointwire<board_t>*> m_analogIn, m_analogOut, m_digitalIn, m_digitalOut;
  kelupdatehandler* m_stopCount = nullptr;
  samplegate m_samples{this};
};

}  // namespace interpreter_X5

#endif
