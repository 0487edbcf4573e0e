// Who says on standard error that a command failed: the dispatcher, naming the command only (its
// arguments and its sentence may hold secrets), or, for the commands named here, the command itself,
// which knows a reason it may name and when a failure is none worth reporting.
#pragma once
#include <string_view>

namespace zd::commands {

// Defined by app/catalogue.cpp, beside the table.
bool reports_own_failures(std::string_view command);

}  // namespace zd::commands
