// Keeps the X session awake while it is being viewed.
#pragma once

namespace zd::screen::power {

// Resets the X screen saver (blanking and the power-saving timers), as local input would.
void user_active();

}  // namespace zd::screen::power
