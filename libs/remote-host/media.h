// The real media behind the engine's interfaces: the WebRTC peer's data channel and video track,
// and X11 capture, encoding and input. No GTK here: the login-window agent links this too.
#pragma once
#include <memory>

#include "remote-host/desktop.h"
#include "remote/peer.h"

namespace zd::remote_host {

std::shared_ptr<Channel> channel_of(std::shared_ptr<remote::Channel> channel);
std::shared_ptr<VideoOut> video_of(std::shared_ptr<remote::VideoOut> video);
// The displays of $DISPLAY.
std::shared_ptr<Screen> x11_screen();

}  // namespace zd::remote_host
