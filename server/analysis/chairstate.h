#ifndef INTERPRETER_X5_CHAIRSTATE_H
#define INTERPRETER_X5_CHAIRSTATE_H

// The patient chair positioner. Five servo drives move the chair: lift drives
// 1, 2 and 3 under the seat, rotation R and lateral X. The positioner reaches
// them, and the operator panel's two bit words, only through 88 bound
// channels; it runs six chained state machines (op, enable, home, load, x-ray,
// treat) in a 5 ms step, measures the chair pose from the lift positions in
// lookup tables every 500 ms, and turns a pose correction into a ten-segment
// motion plan for the lift drives.
//
// Threads: the step, the forward kinematics and the planning jobs run one at a
// time on the positioner's single worker. Channel updates (clientUpdate) arrive
// on the updaters' threads and client commands (serviceSetConst, on the
// sub-wire children) on the writers' threads; what they share with the worker
// is atomic or guarded by a mutex. The output-word lock only serialises the
// stage machines' changes of the output word, as the panel expects.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KELTimer.h"
#include "SynchronizationLock.h"
#include "XMLNode.h"
#include "core/interpreterdevice.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class chairstate : public interpreterdevice {
 public:
  enum : int { CHANNELS = 88, GEOMETRY = 11, DRIVES = 5, SEGMENTS = 10, TABLE_SIZE = 201 };
  static constexpr int32_t VERSION = 16777216;

  static const char* const channelattributes[CHANNELS];
  static const char* const geometryattributes[GEOMETRY];

  struct Geometry {
    float seatbase = 350.0f;
    float rodlength1 = 302.5f;
    float rodlength2 = 302.5f;
    float rodlength3 = 302.5f;
    float motorheight = 70.5f;
    float z0 = 180.5f;
    float beamheight = 1370.0f;
    float beamhorizpos = 738.9921875f;
    float linear2_offset = 175.0f;
    float linear3_offset = 388.5823f;
    float loadpositionoffset = 457.2f;
  };

  // Index 0 to 4: drives 1, 2, 3, R, X.
  struct DriveState {
    bool homeComplete = false;
    bool enabled = false;
    bool homing = false;
    bool moving = false;
    bool inPosition = false;
    int32_t faults[10] = {};
    int32_t warnings[3] = {};
    float position = 0.0f;
  };

  typedef std::array<std::array<float, TABLE_SIZE>, TABLE_SIZE> Table;

  struct Plan {
    float pos1Seg[SEGMENTS + 1] = {};
    float pos2Seg[SEGMENTS + 1] = {};
    float pos3Seg[SEGMENTS + 1] = {};
    float vel1Seg[SEGMENTS] = {};
    float vel2Seg[SEGMENTS] = {};
    float vel3Seg[SEGMENTS] = {};
    float moveDuration = 0.0f;
    float segmentDuration = 0.0f;
  };

  static ideviceptr createchairstate(channels::channelTable& channels, const std::string& name,
                                     const XMLNode& node);

  chairstate(const std::string& name, const std::vector<channels::channelPtr>& channels,
             const std::vector<float>& values);
  // A sub-wire: it only routes client writes to its parent.
  chairstate(KELChannelDataType type, KELChannelDataDirection direction, chairstate* parent);
  ~chairstate() override;

  void clientUpdate(channels::channel& c) override;
  void serviceSetConst(const channels::channel& c) override;
  bool initialize() override;
  bool start() override;
  bool stop() override;

  // What start does before it starts the worker: the version, the drive
  // enable and the machines' reset. Tests call it and then run the step
  // themselves.
  void enterStart();

  // --- the state machines (worker thread) -----------------------------------
  void processTimerEvent();
  void processOpState();
  void processEnableState();
  void processHomeState();
  void processLoadState();
  void processXrayState();
  void processTreatState();
  void setOpState(int32_t s);
  void setEnableState(int32_t s);
  void setHomeState(int32_t s);
  void setLoadState(int32_t s);
  void setXrayState(int32_t s);
  void setTreatState(int32_t s);
  void setError(int code, const std::string& text);
  bool checkDriveFaults();
  bool allDrivesEnabled() const;
  bool allDrivesHomeComplete() const;
  bool anyDriveHoming() const;
  bool anyDriveMoving() const;
  bool allDrivesInPosition() const;
  bool allDrivesExceptXInPosition() const;
  void disableDrives();
  void writeModbusOutputs();

  // --- kinematics ------------------------------------------------------------
  // Reads one CSV table; raises a message naming the file when it cannot be
  // read or is not a table.
  static void loadLookupTable(const std::string& fileName, Table& table);
  void computeForwardKinematics();
  // With a record (Z, X, Y, Theta, Phi) the lift targets replace its first
  // three entries; without, the target's Phi and X become the R and X targets.
  // False, and nothing written, when the pose has no real solution.
  bool computeInverseKinematics(float* record = nullptr);
  void planSegments();

  // --- observers ---------------------------------------------------------------
  Geometry geometry() const;
  DriveState drive(int index) const;
  std::array<int32_t, 6> states() const;
  int32_t inputWord() const { return m_modbusInputs.load(); }
  int32_t outputWord() const { return m_modbusOutputs.load(); }
  std::array<float, 5> pose() const;
  std::array<float, 5> target() const;
  Plan plan() const;
  float rotationTarget() const { return m_rotationTarget.load(); }
  float lateralTarget() const { return m_lateralTarget.load(); }
  bool homeDone() const { return m_homeDone.load(); }
  bool atLoadPosition() const { return m_atLoadPosition.load(); }
  bool loadDone() const { return m_loadDone.load(); }
  bool atXrayPosition() const { return m_atXrayPosition.load(); }
  bool correctionReady() const { return m_correctionReady.load(); }
  bool atTreatPosition() const { return m_atTreatPosition.load(); }
  bool startRequested() const { return m_startRequested.load(); }

 private:
  struct Tables {
    Table rangeMap;
    Table kinLookupZ;
    Table kinLookupY;
    Table kinLookupPitch;
  };

  void command(const channels::channel& c);
  // channel: the written channel, named in a refusal.
  void correction(const VantorDDS::PropertyValue& setPoint, const std::string& channel);
  bool inverse(const std::array<float, 5>& in, const Geometry& g, float out[5],
               std::string& log) const;

  // Drive command sequences; k is the drive index 0 to 4.
  void writeBool(int index, bool v);
  void writeInt(int index, int v);
  void writeFloat(int index, float v);
  void enableAll(bool on);
  void home();
  void storeTask(int k, int task, float position);
  // MT_NUM to the first `drives` drives, then MT_MOVE to them.
  void runTask(int task, int drives);
  void loadSegment(int k, int task, float position, float velocity);
  void level();
  void loadCorrection();
  void setMovingFlags(int first, int last);

  // One positioning stage (load, x-ray): its state, the calls that set it
  // and step the next stage, its button, its done and at-position latches,
  // the input that finishes it at the position (0 for none), the outputs
  // armed there, those of jogs A to D, and its unknown-state error.
  struct Stage {
    std::atomic<int32_t> chairstate::*state;
    void (chairstate::*set)(int32_t);
    void (chairstate::*next)();
    int32_t button;
    std::atomic<bool> chairstate::*done;
    std::atomic<bool> chairstate::*atPosition;
    int32_t skip;
    int32_t jogOutputs;
    int32_t jogs[4];
    int error;
    const char* errorText;
  };
  void processStage(const Stage& stage);

  bool input(int32_t bits) const { return (m_modbusInputs.load() & bits) != 0; }
  void changeOutputs(int32_t clear, int32_t set);
  void changeOutputsLocked(int32_t clear, int32_t set);

  chairstate* m_parent = nullptr;

  // Written on the updaters' threads and by the step's commands.
  mutable std::mutex m_driveMutex;
  DriveState m_drives[DRIVES];
  std::atomic<int32_t> m_modbusInputs{0};
  std::atomic<int32_t> m_modbusOutputs{0};

  mutable std::mutex m_geometryMutex;
  Geometry m_geometry;

  std::atomic<int32_t> m_opState{0};
  std::atomic<int32_t> m_enableState{0};
  std::atomic<int32_t> m_homeState{0};
  std::atomic<int32_t> m_loadState{0};
  std::atomic<int32_t> m_xrayState{0};
  std::atomic<int32_t> m_treatState{0};

  std::atomic<bool> m_homeDone{false};
  std::atomic<bool> m_atLoadPosition{false};
  std::atomic<bool> m_loadDone{false};
  std::atomic<bool> m_atXrayPosition{false};
  std::atomic<bool> m_correctionReady{false};
  std::atomic<bool> m_atTreatPosition{false};
  std::atomic<bool> m_startRequested{false};
  std::atomic<bool> m_clearErrorRequested{false};

  // Worker only (and initialize/start before the worker runs).
  KELTimer m_holdTimer;
  KELTimer m_settleTimer;

  // Pose, target and plan; the correction mutex keeps a planning job from
  // judging a correction before its command has set the latches.
  mutable std::mutex m_kinematicsMutex;
  std::mutex m_correctionMutex;
  std::array<float, 5> m_pose{};
  std::array<float, 5> m_target{};
  Plan m_plan;
  std::atomic<float> m_rotationTarget{0.0f};
  std::atomic<float> m_lateralTarget{0.0f};
  std::unique_ptr<Tables> m_tables;

  SynchronizationLock m_outputLock;
  // Sub-wires published every step, looked up once.
  std::vector<std::shared_ptr<wire>> m_stateWires;
  std::vector<std::shared_ptr<wire>> m_geometryWires;
  std::shared_ptr<vantor::active_object> m_worker;
};

}  // namespace interpreter_X5

#endif
