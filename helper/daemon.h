// The helper daemon: the socket under /run, one thread per connection.
#pragma once
#include "helper/paths.h"

namespace zd::helper {

// Connections served at once; more are closed at once, so that a local user cannot make the
// daemon hold a thread for each of thousands of idle connections. A connection is served until its
// reply is written.
constexpr int MAX_CONNECTIONS = 64;
// Of those, one user may hold this many, so that no user can keep the others from being served.
constexpr int MAX_CONNECTIONS_PER_USER = 8;
// Users other than root and the record's owner hold at most this many between them: whatever they
// hold, root and the owner each find their own share free. When these are taken, a newcomer holding
// none still gets in in place of another user's connection (daemon.cpp), so that before anyone owns
// the feature the would-be owner is answered too.
constexpr int MAX_CONNECTIONS_OF_OTHERS = MAX_CONNECTIONS - 2 * MAX_CONNECTIONS_PER_USER;
// Connections cut for a newcomer whose threads are still running, beyond the others' share: a cut
// ends its thread at once unless that thread is stuck (in a caller check on a file system the caller
// serves, say), so one user's worth is room enough for newcomers to cut in, and stuck ones hold no
// more than this.
constexpr int MAX_CUT_RUNNING = MAX_CONNECTIONS_PER_USER;
// The answer to a connection that finds the others' places held by requests being served, or that
// would be its user's second while they are full.
inline constexpr const char* HELPER_BUSY =
    "the helper is answering as many requests as it can right now; try again in a moment";

// Re-installs the agent's unit when a record exists, then serves the socket forever. Answers 1
// when the socket cannot be created, bound or listened on, and NOT_INSTALLED_SAFELY_EXIT, serving
// nothing, when this program or its unit could be replaced by someone other than root.
int run_daemon(const Paths& p);

}  // namespace zd::helper
