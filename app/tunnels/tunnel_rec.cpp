#include "app/tunnels/tunnel_rec.h"

#include "app/records/record_json.h"
#include "base/unicode.h"
#include "ssh/tunnel.h"

namespace zd {

std::expected<TunnelRec, std::string> TunnelRec::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected a tunnel object"));
  TunnelRec t;
  t.bind_host = tunnels::loopback();
  records::FieldReader f(v);
  f.text("id", t.id)
      .text("name", t.name, records::Need::Required)
      .text("session_id", t.session_id, records::Need::Required)
      .text("kind", t.kind, records::Need::Required)
      .text("bind_host", t.bind_host)
      .u16("bind_port", t.bind_port)
      .text("dest_host", t.dest_host)
      .u16("dest_port", t.dest_port);
  if (f.error()) return std::unexpected(*f.error());
  return t;
}

Json TunnelRec::to_json() const {
  return Json{{"id", id},
              {"name", name},
              {"session_id", session_id},
              {"kind", kind},
              {"bind_host", bind_host},
              {"bind_port", bind_port},
              {"dest_host", dest_host},
              {"dest_port", dest_port}};
}

namespace tunnels {

std::string loopback() { return "127.0.0.1"; }

std::optional<std::uint8_t> kind_code(std::string_view kind) {
  if (kind == "local") return ssh::TunnelSpec::LOCAL;
  if (kind == "dynamic") return ssh::TunnelSpec::DYNAMIC;
  if (kind == "remote") return ssh::TunnelSpec::REMOTE;
  return std::nullopt;
}

std::expected<void, std::string> validate(const TunnelRec& rec) {
  if (unicode::is_blank(rec.name)) return std::unexpected(std::string("give the tunnel a name"));
  auto code = kind_code(rec.kind);
  if (!code) return std::unexpected(std::string(UNKNOWN_TYPE));
  if (*code == ssh::TunnelSpec::DYNAMIC) return {};
  if (unicode::is_blank(rec.dest_host) || rec.dest_port == 0)
    return std::unexpected(std::string("destination host and port are required"));
  return {};
}

}  // namespace tunnels
}  // namespace zd
