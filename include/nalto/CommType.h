#pragma once
#include <cstdint>

// The connection channels of an instrument (mKeplo::Connect). Every layer
// names a channel by this one enumeration.
enum CommType : std::int32_t {
  CommType_None = 0,
  CommType_USB = 1,
  CommType_Network = 2,
  CommType_Serial = 3,
  CommType_MsgQueue = 4,
  CommType_Emulator = 90,
  CommType_FilePlayback = 100,
  CommType_SPI = 130,
  CommType_WinUSB = 201,
};
