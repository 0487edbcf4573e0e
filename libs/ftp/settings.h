// What an FTP client needs to reach and log in to its server.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zd::ftp {

enum class TlsMode : std::uint8_t {
  None = 0,      // plain FTP
  Explicit = 1,  // plain connection upgraded with AUTH TLS before login
  Implicit = 2,  // TLS from the first byte
};

struct FtpSettings {
  std::string host;
  std::string user;  // empty: anonymous login
  std::string password;
  std::uint16_t port = 21;
  bool verify_cert = true;  // FTPS only
  TlsMode tls = TlsMode::None;
};

// The saved connection's "ftp_tls": only the exact lower-case words select TLS.
inline TlsMode tls_mode_of(std::string_view saved) {
  if (saved == "explicit") return TlsMode::Explicit;
  if (saved == "implicit") return TlsMode::Implicit;
  return TlsMode::None;
}

}  // namespace zd::ftp
