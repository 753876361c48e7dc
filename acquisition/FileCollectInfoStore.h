#pragma once
#include <nalto/FileCollectInfo.h>

namespace nalto {

// Stores an application's configuration; every later channel-100
// connection installs it instead of the built-in one. Null forgets it
// (connections install the built-in configuration again). Text fields are
// cut to their arrays. Returns 0.
std::int32_t SetAppFileCollectInfo(const FileCollectInfo* info);

// Installs the process-wide playback configuration for a channel-100
// connection: the application's, when one was stored, else the built-in
// one. Called before the file player is created.
void InstallFileCollectInfo();

// Copies the installed configuration (the built-in one until the first
// installation). Null does nothing.
void GetFileCollectInfo(FileCollectInfo* out);

}  // namespace nalto
