#pragma once
#include <cstdint>
#include <span>

#include <nalto/CommType.h>

namespace nalto {

class DataCollector;

// What an instrument on a channel sends: raw hardware blocks, from which the
// host builds every other object, or finished objects built in the
// instrument.
enum class ChannelData : std::int32_t { RawBlocks, FinishedObjects };

// One connection channel: its number, its name in traces, and how its
// collector is made. A new transport is one more row of the table.
struct ChannelEntry {
  CommType channel;
  const char* name;
  // The collector for the channel, given the application's target (null:
  // the channel has no collector in this build, or it could not be made).
  DataCollector* (*create)(std::int32_t channel, const void* target);
  // What the instrument object does before it connects over the channel
  // (null: nothing).
  void (*prepare)();
  ChannelData data;
  // An instrument behind a transport (announced when connecting), rather
  // than one inside the host (the emulator, file playback).
  bool remote;
};

// Every channel the system knows, in channel order.
std::span<const ChannelEntry> Channels();

// The row of `channel`, or null for a channel the system does not know.
const ChannelEntry* FindChannel(std::int32_t channel);

}  // namespace nalto
