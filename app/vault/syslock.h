// Tells the pages when the screen locks or the computer is about to sleep ("system-lock"), from
// the desktop's D-Bus signals: the screen saver's ActiveChanged and logind's PrepareForSleep.
#pragma once
#include "shell/shell.h"

namespace zd {

// Subscribes for the life of the process on the main loop's context; a missing bus is ignored.
void watch_screen_lock(shell::App& app);
// The payload of "system-lock" for one D-Bus signal, or none when the signal means no lock.
std::optional<std::string> screen_lock_notice(std::string_view interface, std::string_view signal, bool active);

}  // namespace zd
