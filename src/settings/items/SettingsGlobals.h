// The places of the settings container's process-wide objects in the start-up order (the host's table
// runs them): the tear-down of the null item and of the object-class table is registered early, so it
// runs late; the calling threads' last-status slot is allocated later and freed before them.
#pragma once

namespace qk::settings {

inline constexpr int kGlobalsTeardownStep = 4;  // TearDownNullItem, TearDownObjectClasses
inline constexpr int kThreadSlotStep = 18;      // SetUpLastStatusSlot / TearDownLastStatusSlot

}  // namespace qk::settings
