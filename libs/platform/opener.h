// Starting other programs: the system opener for files and links, and detached children.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::platform {

// Starts argv[0] (looked up on PATH) without waiting; the child is reaped in the background.
// Fails with the system's error text when the program cannot be started.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Starts an opener and watches it for up to `wait`: one that finds no program for what it was given
// ends at once with a failure status, which is answered; one still running then (a viewer it waits
// for) or ended well has handed it on, and answers nullopt. Fails as spawn_detached does.
std::expected<std::optional<int>, std::string> spawn_watched(const std::vector<std::string>& argv,
                                                            std::chrono::milliseconds wait);

// The sentence for an opener that ended with `status` on an address of `scheme` ("vnc", "https").
std::string opener_failure(std::string_view scheme, int status);

// Whether the desktop names a program for addresses of `scheme` (xdg-mime's default handler);
// nullopt when that cannot be learnt. Asked before the opener, whose failure may come too late
// for its watch on a busy machine. Blocks up to SCHEME_QUERY_WAIT.
std::optional<bool> scheme_handled(std::string_view scheme);
constexpr std::chrono::milliseconds SCHEME_QUERY_WAIT{15000};

// How long an opener is watched for a failure.
constexpr std::chrono::milliseconds OPENER_WATCH{3000};

// Hands `address` (of `scheme`) to the command line `argv` and answers whether it was taken: the
// start's failure or opener_failure's sentence. Blocks up to OPENER_WATCH.
std::expected<void, std::string> open_watched(const std::vector<std::string>& argv, std::string_view scheme);

// The system opener's command line for a path or link. With `as_text` the file is opened in the
// default text editor instead of being run or handed to its own application.
std::vector<std::string> system_open_argv(const std::string& target, bool as_text);

}  // namespace zd::platform
