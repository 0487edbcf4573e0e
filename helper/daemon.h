// The helper daemon: the socket under /run, one thread per connection.
#pragma once
#include "helper/paths.h"

namespace zd::helper {

// Connections served at once; more are closed at once, so that a local user cannot make the
// daemon hold a thread for each of thousands of idle connections.
constexpr int MAX_CONNECTIONS = 32;
// Of those, one user may hold this many, so that no user can keep the others from being served.
constexpr int MAX_CONNECTIONS_PER_USER = 8;

// Re-installs the agent's unit when a record exists, then serves the socket forever. Answers 1
// when the socket cannot be created, bound or listened on.
int run_daemon(const Paths& p);

}  // namespace zd::helper
