// A Telnet terminal connection: a blocking connect, then one reader thread that decodes what the server
// sends, answers its negotiation and hands the data to the tab. Writes echo locally while the server
// does not echo.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "term/transport.h"

namespace zd::term {

namespace detail {
struct TelnetShared;
}

class Telnet final : public Transport {
 public:
  // Blocking: resolves, then tries each address for up to 15 seconds. Nothing is sent on connect.
  static TermResult<std::shared_ptr<Telnet>> connect(const std::string& host, std::uint16_t port,
                                                     std::uint16_t cols, std::uint16_t rows, OnData on_data,
                                                     OnExit on_exit);
  ~Telnet() override;

  TermResult<> write(ByteView data) override;
  TermResult<> resize(std::uint16_t cols, std::uint16_t rows) override;
  // Shuts the connection down both ways; the reader sees the end of the stream.
  void close() override;

 private:
  explicit Telnet(std::shared_ptr<detail::TelnetShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::TelnetShared> shared_;
};

}  // namespace zd::term
