#pragma once

// Certified band positions (cm-1) of the polystyrene wavenumber standard
// film: the tool marks them in its peak table. The SDK does not export the
// emulator's own copy, and the tool sees only what the SDK exports.
inline constexpr double kPolystyreneBands[] = {3060.0, 2849.5, 1942.9, 1601.2, 1583.0, 1154.5, 1028.3, 906.7};
