#include "term/serial_settings.h"

#include <limits>

namespace zd::term {

namespace {

std::string invalid(std::string_view key, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`, expected " + std::string(expected);
}

// Reads one optional member into `out`; a present member of the wrong type or range is an error.
template <class T>
std::expected<void, std::string> read_uint(const Json& obj, std::string_view key, T& out,
                                           std::string_view what) {
  const Json* v = json::member(obj, key);
  if (!v) return {};
  auto n = json::as_unsigned(*v, std::numeric_limits<T>::max());
  if (!n) return std::unexpected(invalid(key, what));
  out = static_cast<T>(*n);
  return {};
}

std::expected<void, std::string> read_text(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = json::member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(invalid(key, "a string"));
  out = v->get<std::string>();
  return {};
}

}  // namespace

std::expected<SerialSettings, std::string> SerialSettings::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected serial settings object"));
  if (!json::member(v, "baud")) return std::unexpected(std::string("missing field `baud`"));
  SerialSettings s;
  if (auto r = read_uint(v, "baud", s.baud, "u32"); !r) return std::unexpected(r.error());
  if (auto r = read_uint(v, "data_bits", s.data_bits, "u8"); !r) return std::unexpected(r.error());
  if (auto r = read_text(v, "parity", s.parity); !r) return std::unexpected(r.error());
  if (auto r = read_uint(v, "stop_bits", s.stop_bits, "u8"); !r) return std::unexpected(r.error());
  if (auto r = read_text(v, "flow", s.flow); !r) return std::unexpected(r.error());
  return s;
}

std::expected<SerialSettings, std::string> SerialSettings::parse(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return std::unexpected(v.error().message);
  return from_json(*v);
}

OJson SerialSettings::to_json() const {
  OJson o = OJson::object();
  o["baud"] = baud;
  o["data_bits"] = data_bits;
  o["parity"] = parity;
  o["stop_bits"] = stop_bits;
  o["flow"] = flow;
  return o;
}

TermResult<LineSettings> SerialSettings::validate() const {
  auto fail = [](std::string text) { return std::unexpected(TermError::message(std::move(text))); };
  LineSettings l{};
  if (data_bits < 5 || data_bits > 8) return fail("unsupported data bits: " + std::to_string(data_bits));
  l.data_bits = static_cast<DataBits>(data_bits);
  if (parity == "none")
    l.parity = Parity::None;
  else if (parity == "odd")
    l.parity = Parity::Odd;
  else if (parity == "even")
    l.parity = Parity::Even;
  else
    return fail("unsupported parity: " + parity);
  if (stop_bits != 1 && stop_bits != 2) return fail("unsupported stop bits: " + std::to_string(stop_bits));
  l.stop_bits = static_cast<StopBits>(stop_bits);
  if (flow == "none")
    l.flow = FlowControl::None;
  else if (flow == "software")
    l.flow = FlowControl::Software;
  else if (flow == "hardware")
    l.flow = FlowControl::Hardware;
  else
    return fail("unsupported flow control: " + flow);
  if (baud == 0) return fail("baud rate must be greater than 0");
  l.baud = baud;
  return l;
}

}  // namespace zd::term
