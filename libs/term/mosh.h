// Preparing a mosh session: where the mosh program lives and the command line that reaches the host
// through ssh (optionally with a key and jump hosts). The session itself runs on a LocalPty.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zd::term::mosh {

// The mosh arguments, or one of the sentences "invalid host name", "invalid user name",
// "the key path must not contain spaces or quotes when used with mosh", "invalid jump host".
std::expected<std::vector<std::string>, std::string> build_args(const std::string& host,
                                                                const std::string& user, std::uint16_t port,
                                                                const std::optional<std::string>& key_path,
                                                                const std::vector<std::string>& jump_hosts);

// ZAVIKTERM_MOSH when set (and only then), else the first regular file named "mosh" on $PATH or in
// the usual install folders.
std::optional<std::filesystem::path> find_mosh();

// mosh refuses to start without a UTF-8 locale. Default LANG and LC_ALL for a mosh session: the
// en_US.UTF-8 locale where it is installed, else C.UTF-8, which glibc always has.
std::vector<std::pair<std::string, std::string>> locale_env();

}  // namespace zd::term::mosh
