// The sample types of the DDS topics in the server's own C++ form. They carry
// the channel value as our PropertyValue; the generated C types of the same
// names (VantorDDS_Channel, ...) appear only where a sample crosses into
// Cyclone (ddsconvert.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/PropertyValue.h"

namespace VantorDDS {

enum AppID {
  eAPP_INVALID,
  eAPP_DCS,
  eAPP_RCS,
  eAPP_ICS,
  eAPP_BCS,
  eAPP_PCS,
  eAPP_ECS,
  eAPP_ACS,
  eAPP_LMS,
  eAPP_PCG,
  eAPP_SDD,
  eAPP_PEG,
  eAPP_WCS,
  eAPP_PRS,
  eAPP_IMG,
  eAPP_PCG_PHYSICS,
  eAPP_UA,
  eAPP_CMS,
  eAPP_COUNT
};

enum command_request {
  eCMD_INVALID,
  eCMD_BEAM_CLEAR,
  eCMD_BEAM_ON,
  eCMD_BEAM_PAUSE,
  eCMD_BEAM_RESUME,
  eCMD_BEAM_ABORT,
  eCMD_BEAM_PREPARE,
  eCMD_BEAM_READY,
  eCMD_BEAM_COMPLETE,
  eCMD_BEAM_SET_ENERGY,
  eCMD_BEAM_SET_CONFIGURATION,
  eCMD_INTERLOCK_MASK,
  eCMD_INTERLOCK_CLEAR_MASK,
  eCMD_INTERLOCK_CLEAR_LATCH,
  eCMD_IC1_HIGH_VOLTAGE,
  eCMD_IC2_HIGH_VOLTAGE,
  eCMD_IC1_INTEGRATION_TIME,
  eCMD_IC2_INTEGRATION_TIME,
  eCMD_IC1_CAPACITANCE,
  eCMD_IC2_CAPACITANCE,
  eCMD_K22_SETUP,
  eCMD_PREPARE_LAYER,
  eCMD_SYSTEM_RELOAD,
  eCMD_CLEAR_ERROR,
  eCMD_IC_SET_CORRECTIONFACTOR,
  eCMD_GET_PATIENT_SCHEDULE,
  eCMD_SELECT_PATIENT,
  eCMD_CLOSE_PATIENT,
  eCMD_SELECT_BEAM,
  eCMD_CLOSE_BEAM,
  eCMD_PPS_CORRECTION,
  eCMD_BCS_DEVICE_CHN,
  eCMD_BCS_STATUS_DATASET,
  eCMD_BCS_SAVE_DATASET,
  eCMD_BCS_COPY_DATASET,
  eCMD_BCS_DELETE_DATASET,
  eCMD_BCS_LOAD_DATASET,
  eCMD_BCS_SELECT_ROOM,
  eCMD_BCS_RELEASE_ROOM,
  eCMD_BCS_CLEAR_ROOM_ERROR,
  eCMD_BCS_ENABLE_HV,
  eCMD_PPS_SETUP_COMPLETE,
  eCMD_ICS_PERMIT_STATE,
  eCMD_DCS_CLEAR_DEVICE_ERRORS,
  eCMD_BEAM_EXTRACTION_OFF,
  eCMD_BEAM_RESUME_FROM_ABORT,
  eCMD_DCS_COLLECT_BACKGROUND,
  eCMD_DCS_HIGH_VOLTAGE_TOGGLE,
  eCMD_BEAMLINE_SET_ENERGY,
  eCMD_DCS_LOAD_SESSION,
  eCMD_DCS_CLEAR_PS_ERRORS,
  eCMD_ACS_STOP_ACCELERATOR,
  eCMD_ACS_START_ACCELERATOR,
  eCMD_BEAM_VERIFY_ENERGY,
  eCMD_BEAMLINE_VERIFY_ENERGY,
  eCMD_GET_BEAM_OFFSETS,
  eCMD_DCS_RV6_1_HOME_BEAM_STOP,
  eCMD_DCS_RV6_1_INSERT_BEAM_STOP,
  eCMD_DCS_RV6_1_EXTRACT_BEAM_STOP,
  eCMD_CM_SET_TOTAL_DOSE,
  eCMD_COUNT
};

enum Units {
  U_INVALID,
  U_DIMENSIONLESS,
  U_AMPS,
  U_mAMPS,
  U_uAMPS,
  U_nAMPS,
  U_COULOMBS,
  U_mCOULOMBS,
  U_uCOULOMBS,
  U_nCOULOMBS,
  U_pCOULOMBS,
  U_VOLTS,
  U_mVOLTS,
  U_uVOLTS,
  U_kVOLTS,
  U_COUNTS,
  U_HZ,
  U_KHZ,
  U_SEC,
  U_mSEC,
  U_uSEC,
  U_nSEC,
  U_MINUTES,
  U_M,
  U_MM,
  U_CM,
  U_Gy,
  U_cGy,
  U_EV,
  U_KEV,
  U_MEV,
  U_GP,
  U_MU,
  U_GP_PER_SEC,
  U_MU_PER_SEC,
  U_GAUSS,
  U_kGAUSS,
  U_CELCIUS,
  U_FAHRENHEIT,
  U_COUNT
};

enum commandType { OP_INVALID, OP_REQUEST, OP_QUERY, OP_ACK, OP_NAK, OP_COUNT };

enum DataError { DataValid, DataInValid, DataUnavailable, DataOutOfRange, DataFitFailed };

constexpr uint32_t kNameBound = 2048;
constexpr uint32_t kCommandItemsBound = 64;

struct TimeSpec {
  int32_t tv_sec = 0;
  int32_t tv_nsec = 0;
};

struct Property {
  PropertyValue value;
  Units unit = U_INVALID;
  std::string name;  // at most 2048 characters on the wire
};

// Keyed by name.
struct Channel {
  std::string name;  // at most 2048 characters on the wire
  TimeSpec timestamp;
  DataError dataStatus = DataValid;
  int32_t reserved = 0;
  Property data;
};

// No key: every batch is a sample of one instance.
struct Channel_seq {
  TimeSpec timestamp;
  std::vector<Channel> channels;
};

// Keyed by key, issuer_id and room_id.
struct Command {
  int32_t key = 0;
  AppID issuer_id = eAPP_INVALID;
  int32_t room_id = 0;
  command_request command = eCMD_INVALID;
  std::vector<Property> items;  // at most kCommandItemsBound on the wire
  commandType op = OP_INVALID;
};

bool operator==(const TimeSpec& a, const TimeSpec& b);
bool operator==(const Property& a, const Property& b);
bool operator==(const Channel& a, const Channel& b);
bool operator==(const Channel_seq& a, const Channel_seq& b);
bool operator==(const Command& a, const Command& b);

}  // namespace VantorDDS
