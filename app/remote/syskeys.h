// The system keys a viewer window keeps for the other computer: Super+Tab and Super+Shift+Tab,
// grabbed on the X root window while the viewer has the keyboard, so the desktop's switcher never
// sees them.
#pragma once

namespace zd::syskeys {

// Set while a viewer window wants the keys; the grab acts only while it is set.
void keep(bool on);
bool keeping();

}  // namespace zd::syskeys
