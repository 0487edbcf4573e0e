// Putting validated line settings on an open terminal device (termios), including rates that have no
// Bxxx constant.
#pragma once
#include <termios.h>

#include <cstdint>

#include "term/serial_settings.h"

namespace zd::term::serial {

// Raw mode with the given framing and flow control on `t`, and the speed when it has a Bxxx code;
// returns false when the speed needs set_custom_speed() after the attributes are applied.
bool set_line(termios& t, const LineSettings& line);

// Raw mode with the given framing, flow control and speed; returns 0 or an errno value.
int apply_line_settings(int fd, const LineSettings& line);

// Sets a rate outside the standard table through the kernel's termios2; returns 0 or an errno value.
int set_custom_speed(int fd, std::uint32_t baud);

}  // namespace zd::term::serial
