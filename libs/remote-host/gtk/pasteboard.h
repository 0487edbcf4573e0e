// The desktop's CLIPBOARD selection through GTK, for the application (the helper program links no
// GTK). Text and PNG images; other image formats are read as PNG. Changes by other programs are
// counted from XFixes selection-owner events; the owner changes this pasteboard makes itself are not.
#pragma once
#include <memory>

#include "remote-host/desktop.h"

namespace zd::remote_host {

// Create it on the GTK main thread after gtk_init; its calls hop there through rt::post_main and may
// come from any other thread. Without an X11 display it answers none.
std::shared_ptr<Pasteboard> gtk_pasteboard();

}  // namespace zd::remote_host
