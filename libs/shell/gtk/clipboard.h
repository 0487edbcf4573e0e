// The desktop's clipboard (the CLIPBOARD selection) behind the platform's clipboard interface.
#pragma once
#include <memory>

#include "platform/clipboard.h"

namespace zd::shell::gtk {

// Usable from any thread once GTK is initialised; the work runs on the main loop.
std::shared_ptr<platform::Clipboard> gtk_clipboard();

}  // namespace zd::shell::gtk
