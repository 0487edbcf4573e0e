// The system keys a viewer window keeps for the other computer: Super+Tab and Super+Shift+Tab,
// grabbed on the X root window from a thread of its own while the viewer has the keyboard, so the
// desktop's window switcher never sees them; each press and release becomes "viewer-syskey".
#pragma once
#include <functional>

namespace zd::syskeys {

// Set while a viewer window wants the keys; the grab is held only while it is set.
void keep(bool on);
bool keeping();

// Starts the grab thread the first time (`emit` reports each key: down, shift) and waits up to 2 s
// for its verdict; true while the grab can be held. False under Wayland, without an X display, or
// when another program holds the keys. A failed start is tried again on the next call.
bool start(std::function<void(bool down, bool shift)> emit);
bool running();

}  // namespace zd::syskeys
