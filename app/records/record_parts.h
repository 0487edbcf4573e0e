// The two field types that saved connections and groups share with the connection layer: how a
// hop authenticates and the line settings of a serial port.
#pragma once
#include "ssh/model.h"
#include "term/serial_settings.h"

namespace zd::records {

using AuthMethod = ssh::AuthMethod;
using SerialSettings = term::SerialSettings;

}  // namespace zd::records
