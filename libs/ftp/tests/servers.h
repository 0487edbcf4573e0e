// The FTP servers of the tests, each started on a free loopback port and stopped with its object:
// pyftpdlib (MLSD, explicit FTPS), vsftpd (LIST only, implicit FTPS) and the scripted fake.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ftp/settings.h"
#include "libs/term/tests/support.h"

namespace zd::ftp::test {

using term::test::Process;
using term::test::TempDir;

// A self-signed certificate for localhost and 127.0.0.1.
struct Cert {
  std::filesystem::path cert, key;
};
Cert make_cert(const std::filesystem::path& dir);

struct Server {
  std::unique_ptr<Process> proc;
  std::uint16_t port = 0;
  std::filesystem::path root;  // what the server shows as its top folder ("/"), or its upload folder
  std::string base;            // the remote folder the tests write in
  FtpSettings settings(TlsMode tls = TlsMode::None, bool verify = false) const;
  std::string user, password;
};

Server start_pyftpd(const std::filesystem::path& root, const Cert* tls, std::vector<std::string> extra = {});
// Anonymous, chrooted to `top`; writable in "/pub". Needs root; empty `proc` when it cannot run.
Server start_vsftpd(const std::filesystem::path& top, const Cert* implicit_tls);
Server start_fake(const std::vector<std::string>& options);
// Has the fake answer `verb` with `reply` from now on (its own answer when `reply` is empty) and
// returns once it has taken that. Its acknowledgements all stay in the output, so a second change
// of the same verb waits for a second acknowledgement, not the first one again.
bool fake_answer(const Server& s, const std::string& verb, const std::string& reply = "");

bool running_as_root();

}  // namespace zd::ftp::test
