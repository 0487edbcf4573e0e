#include "ftp/conn.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/fsutil.h"
#include "base/unicode.h"

namespace zd::ftp {
namespace {

// A reply line longer than this is not FTP.
constexpr std::size_t MAX_LINE = 16 * 1024;
// Preliminary replies before a final one: a server that never gives its answer is no server.
constexpr std::size_t MAX_PRELIMINARY = 32;
// A listing body larger than this is refused rather than held in memory.
constexpr std::size_t MAX_LISTING = 64u << 20;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

bool bad_line(std::string_view line) { return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A command as it travels. The common servers (vsftpd, pyftpdlib) read commands as plain bytes and
// undo no Telnet doubling, so a name's 0xFF bytes go as they are; a doubled one would name another
// file. Their replies are read as Telnet (vsftpd doubles 0xFF there).
std::string wire(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 2);
  out += line;
  out += "\r\n";
  return out;
}

}  // namespace

FtpErr refused(const Reply& r) {
  std::string text(unicode::trim(r.said()));
  if (text.empty()) return FtpErr::refusal("server replied " + std::string(describe_code(r.code)), r.shown());
  return FtpErr::refusal("server replied: " + text, r.shown());
}

std::string quoted_path(std::string_view text) {
  std::size_t open = text.find('"');
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '"') {
      out += '"';
      ++i;
      continue;
    }
    return out;
  }
  return out;
}

std::expected<Conn, FtpErr> Conn::open(const FtpSettings& s, bool want_home) {
  const bool anonymous = s.user.empty();
  const std::string user = anonymous ? "anonymous" : s.user;
  const std::string pass = anonymous ? "guestuser@" : s.password;
  const std::string where = s.host + ":" + std::to_string(s.port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(s.host.c_str(), std::to_string(s.port).c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoFree> addrs(found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
    return std::unexpected(FtpErr::message("cannot resolve " + s.host + ": " + why));
  }
  if (!addrs) return std::unexpected(FtpErr::message("cannot resolve " + s.host));

  Conn c;
  c.host_ = s.host;
  c.tls_ = s.tls != TlsMode::None;
  if (c.tls_) {
    auto ctx = tls_context(s.verify_cert);
    if (!ctx) return std::unexpected(FtpErr::message(ctx.error()));
    c.tickets_ = std::make_shared<Tickets>();
    c.tickets_->attach(ctx->get());
    c.ctx_ = std::shared_ptr<SSL_CTX>(ctx->release(), SslFree{});
  }

  std::optional<std::string> kept;
  bool connected = false;
  for (addrinfo* a = addrs.get(); a && !connected; a = a->ai_next) {
    auto attempt = [&]() -> std::expected<void, std::string> {
      auto st = Stream::connect(a->ai_addr, a->ai_addrlen);
      if (!st) return std::unexpected(st.error());
      c.ctl_ = std::move(*st);
      c.buf_.clear();
      c.telnet_ = {};
      if (s.tls == TlsMode::Implicit)
        if (auto t = c.ctl_.start_tls(c.ctx_.get(), s.host); !t) return std::unexpected(t.error());
      auto hello = c.read_final();  // after any "120: ready in a moment"
      if (!hello) return std::unexpected(hello.error().text());
      if (!hello->positive()) return std::unexpected(refused(*hello).text());
      return {};
    };
    auto r = attempt();
    if (r) {
      connected = true;
      break;
    }
    c.ctl_.close();
    if (s.tls == TlsMode::Implicit)
      kept = "TLS connection to " + where + " failed: " + r.error();
    else if (!kept)
      kept = r.error();
  }
  if (!connected) {
    std::string text = kept.value_or("no address");
    if (s.tls == TlsMode::Implicit) return std::unexpected(FtpErr::message(text));
    return std::unexpected(FtpErr::message("could not connect to " + where + ": " + text));
  }

  if (s.tls == TlsMode::Explicit) {
    auto handshake = [&]() -> std::expected<void, std::string> {
      auto r = c.accepted("AUTH TLS");
      if (!r) return std::unexpected(r.error().text());
      if (!c.buf_.empty() || !c.telnet_.idle()) return std::unexpected(std::string("the server sent data before the handshake"));
      return c.ctl_.start_tls(c.ctx_.get(), s.host);
    };
    if (auto h = handshake(); !h)
      return std::unexpected(FtpErr::message("TLS handshake with " + s.host + " failed: " + h.error()));
  }

  auto login = [&]() -> std::expected<void, FtpErr> {
    auto r = c.command("USER " + user);
    if (!r) return std::unexpected(r.error());
    if (r->code == 331) {
      r = c.command("PASS " + pass);
      if (!r) return std::unexpected(r.error());
    }
    if (r->code != 230 && r->code != 202) return std::unexpected(refused(*r));
    return {};
  };
  if (auto l = login(); !l) return std::unexpected(FtpErr::message("login failed: " + l.error().text()));

  if (c.tls_) {
    // Data connections under TLS too; servers insist on it once the control connection is secure.
    if (auto r = c.accepted("PBSZ 0"); !r) return std::unexpected(r.error());
    if (auto r = c.accepted("PROT P"); !r) return std::unexpected(r.error());
  }
  if (auto r = c.accepted("TYPE I"); !r) return std::unexpected(r.error());
  (void)c.command("OPTS UTF8 ON");
  if (want_home) {
    auto r = c.command("PWD");
    if (!r) return std::unexpected(r.error());
    if (r->code == 257) c.home_ = quoted_path(r->words());
  }
  return c;
}

std::expected<std::string, FtpErr> Conn::read_line() {
  for (;;) {
    std::size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() > MAX_LINE) return std::unexpected(FtpErr::bad_syntax());
    char chunk[4096];
    auto n = ctl_.read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(FtpErr::connection("the server closed the connection"));
    std::string refusals;
    if (!telnet_.feed(std::string_view(chunk, *n), buf_, refusals)) return std::unexpected(FtpErr::bad_syntax());
    if (!refusals.empty())
      if (auto w = ctl_.write_all(refusals.data(), refusals.size()); !w) return std::unexpected(w.error());
  }
}

std::expected<Reply, FtpErr> Conn::read_reply() {
  ReplyReader reader;
  for (;;) {
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    switch (reader.add(*line)) {
      case ReplyReader::Step::More: continue;
      case ReplyReader::Step::Bad: return std::unexpected(FtpErr::bad_syntax());
      case ReplyReader::Step::Done: break;
    }
    // The server is ending the session (an idle time-out, a shutdown): as good as a broken socket.
    if (reader.reply().code == 421)
      return std::unexpected(FtpErr::dropped(refused(reader.reply()).text(), reader.reply().shown()));
    return reader.reply();
  }
}

std::expected<void, FtpErr> Conn::send_line(std::string_view line) {
  if (bad_line(line)) return std::unexpected(FtpErr::message("invalid path"));
  std::string out = wire(line);
  if (auto w = ctl_.write_all(out.data(), out.size()); !w) return std::unexpected(w.error());
  return {};
}

std::expected<Reply, FtpErr> Conn::command(std::string_view line) {
  if (auto w = send_line(line); !w) return std::unexpected(w.error());
  // A stray preliminary answer to a command that moves no data is not its answer.
  return read_final();
}

std::expected<Reply, FtpErr> Conn::read_final() {
  for (std::size_t i = 0; i <= MAX_PRELIMINARY; ++i) {
    auto r = read_reply();
    if (!r || !r->preliminary()) return r;
  }
  return std::unexpected(FtpErr::bad_syntax());
}

std::expected<Reply, FtpErr> Conn::accepted(std::string_view line) {
  auto r = command(line);
  if (r && !r->positive()) return std::unexpected(refused(*r));
  return r;
}

std::expected<Stream, FtpErr> Conn::open_data() {
  std::optional<std::uint16_t> port;
  if (!no_epsv_) {
    auto r = command("EPSV");
    if (!r) return std::unexpected(r.error());
    if (r->code == 229) {
      port = epsv_port(r->text());
      if (!port) return std::unexpected(FtpErr::bad_address(r->said()));
    } else {
      no_epsv_ = true;  // not offered: PASV from now on
    }
  }
  if (!port) {
    auto r = command("PASV");
    if (!r) return std::unexpected(r.error());
    if (r->code != 227) return std::unexpected(refused(*r));
    port = pasv_port(r->text());
    if (!port) return std::unexpected(FtpErr::bad_address(r->said()));
  }
  // The data connection goes where the control connection goes, whatever address a PASV answer
  // names: a server cannot send us to a third host.
  sockaddr_storage addr = ctl_.peer();
  if (addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(*port);
  else if (addr.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(*port);
  else
    return std::unexpected(FtpErr::bad_address("unknown address family"));
  auto st = Stream::connect(reinterpret_cast<sockaddr*>(&addr), ctl_.peer_len());
  if (!st) return std::unexpected(FtpErr::connection(st.error()));
  return std::move(*st);
}

std::expected<Conn::Data, FtpErr> Conn::start_data(std::string_view line) {
  auto st = open_data();
  if (!st) return std::unexpected(st.error());
  if (auto w = send_line(line); !w) return std::unexpected(w.error());
  auto r = read_reply();
  if (!r) return std::unexpected(r.error());
  Data d;
  if (r->positive()) {
    d.ended = true;  // a final answer without a transfer
    return d;
  }
  if (!r->preliminary()) return std::unexpected(refused(*r));
  if (tls_) {
    SessionPtr session = tickets_->take();
    if (!session) session = ctl_.session();
    if (auto t = st->start_tls(ctx_.get(), host_, session.get()); !t) return std::unexpected(FtpErr::secure(t.error()));
  }
  d.stream = std::move(*st);
  return d;
}

std::expected<void, FtpErr> Conn::finish_data() {
  auto r = read_reply();
  if (!r) return std::unexpected(r.error());
  if (!r->positive()) return std::unexpected(refused(*r));
  return {};
}

std::expected<std::string, FtpErr> Conn::fetch(std::string_view line) {
  auto d = start_data(line);
  if (!d) return std::unexpected(d.error());
  if (d->ended) return std::string();
  std::string body;
  char chunk[16384];
  for (;;) {
    auto n = d->stream.read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (body.size() + *n > MAX_LISTING) return std::unexpected(FtpErr::message("the folder listing is too large"));
    body.append(chunk, *n);
  }
  d->stream.finish();  // a clean TLS close keeps the session good for the next resumption
  d->stream.close();
  if (auto f = finish_data(); !f) return std::unexpected(f.error());
  return body;
}

void Conn::quit() {
  if (!ctl_.is_open()) return;
  static constexpr std::string_view q = "QUIT\r\n";
  if (ctl_.write_all(q.data(), q.size())) (void)read_reply();
  ctl_.close();
}

}  // namespace zd::ftp
