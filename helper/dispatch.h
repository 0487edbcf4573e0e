// The helper program's modes, chosen by its first argument.
#pragma once

namespace zd::helper {

// Runs the mode and answers the exit status: 2 with the usage line for anything but a mode name.
int dispatch(int argc, char** argv);

}  // namespace zd::helper
