// How long the waits of a start may last once its kernel is launched. The start's steps wait
// by them, and the state check derives from them how long a start can still be under way.
#pragma once

#include "processes/launched_processes.hpp"

namespace ignite {

// Fixed, not a setting: a browser that has not connected by then is taken as failed.
inline constexpr double kIpcTimeoutSeconds = 30.0;

// Room for a loaded machine between the waits (the local work on the profile and the record).
inline constexpr double kLoadedMachineSlackSeconds = 10.0;

// The longest a start can still be under way once its kernel is launched: the IPC handshake,
// then the CDP check, or the ends of the kernel and the gateway after a failed handshake; all of
// them, with room to spare.
inline constexpr double kStartAfterKernelLaunchSeconds =
    kIpcTimeoutSeconds + kCdpCheckTimeoutSeconds + 2 * kLaunchedExitWaitSeconds +
    kLoadedMachineSlackSeconds;

}  // namespace ignite
