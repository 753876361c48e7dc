/*
 * Maps a channel number to the way its data collector is made. FindChannel returns a row of a
 * constant table, whose create function builds the collector. Rows for instruments behind a
 * transport share CreateFirmwareCollector, while the emulator and the file player make their
 * collectors directly.
 */
#include "ChannelTable.h"

#include <new>

#include "ColdChannelFactory.h"
#include "EmulatedDataCollector.h"
#include "FileCollectInfoStore.h"
#include "FileDataCollector.h"

namespace nalto {

namespace {

// The firmware collector over the channel's transport; null when this
// build has no transport for the channel.
DataCollector* CreateFirmwareCollector(std::int32_t channel, const void* target) {
  // The channel number is passed on because several rows share this function and the factory picks
  // the transport by it.
  return ColdChannelFactory::CreateCollector(channel, target);
}

DataCollector* CreateEmulator(std::int32_t, const void*) {
  return new (std::nothrow) EmulatedDataCollector();
}

DataCollector* CreatePlayer(std::int32_t, const void*) { return new (std::nothrow) FileDataCollector(); }

constexpr ChannelEntry kChannels[] = {
    {CommType_USB, "USB", CreateFirmwareCollector, nullptr, ChannelData::RawBlocks, true},
    {CommType_Network, "Network", CreateFirmwareCollector, nullptr, ChannelData::FinishedObjects, true},
    {CommType_Serial, "Bluetooth", CreateFirmwareCollector, nullptr, ChannelData::FinishedObjects, true},
    {CommType_Emulator, "Emulator", CreateEmulator, nullptr, ChannelData::RawBlocks, false},
    // The player reads the playback configuration installed for it.
    {CommType_FilePlayback, "FilePlayback", CreatePlayer, InstallFileCollectInfo, ChannelData::RawBlocks,
     false},
    {CommType_WinUSB, "USB", CreateFirmwareCollector, nullptr, ChannelData::RawBlocks, true},
};

}  // namespace

std::span<const ChannelEntry> Channels() { return kChannels; }

// The returned row lies in the constant table, so it stays valid and is not the caller's to
// delete.
const ChannelEntry* FindChannel(std::int32_t channel) {
  for (const ChannelEntry& entry : kChannels) {
    if (entry.channel == channel) return &entry;
  }
  return nullptr;
}

}  // namespace nalto
