#include "remote-proto/control.h"

#include <algorithm>
#include <limits>

#include "base/base64.h"
#include "base/json.h"

namespace zd::remote_proto {
namespace {

OJson tagged(std::string_view t) {
  OJson j = OJson::object();
  j["t"] = t;
  return j;
}

OJson to_ojson(const host::Hello& m) { auto j = tagged("hello"); j["os"] = m.os; return j; }
OJson to_ojson(const host::Mode& m) { auto j = tagged("mode"); j["control"] = m.control; return j; }
OJson to_ojson(const host::Screen& m) { auto j = tagged("screen"); j["w"] = m.w; j["h"] = m.h; return j; }
OJson to_ojson(const host::Bye& m) { auto j = tagged("bye"); j["reason"] = m.reason; return j; }
OJson to_ojson(const host::Clipboard& m) { auto j = tagged("clipboard"); j["text"] = m.text; return j; }
OJson to_ojson(const host::ClipImage& m) {
  auto j = tagged("clipimage");
  j["data"] = m.data;
  j["last"] = m.last;
  j["text"] = m.text;
  return j;
}
OJson to_ojson(const host::Chat& m) { auto j = tagged("chat"); j["text"] = m.text; return j; }
OJson to_ojson(const host::Displays& m) {
  auto j = tagged("displays");
  OJson list = OJson::array();
  for (const DisplayInfo& d : m.list) {
    OJson e = OJson::object();
    e["id"] = d.id;
    e["w"] = d.w;
    e["h"] = d.h;
    list.push_back(std::move(e));
  }
  j["list"] = std::move(list);
  j["current"] = m.current;
  return j;
}
OJson to_ojson(const host::File& m) {
  auto j = tagged("file");
  j["id"] = m.id;
  j["name"] = m.name;
  j["size"] = m.size;
  return j;
}
OJson to_ojson(const host::Chunk& m) { auto j = tagged("chunk"); j["id"] = m.id; j["data"] = m.data; return j; }
OJson to_ojson(const host::FileDone& m) { auto j = tagged("filedone"); j["id"] = m.id; return j; }
OJson to_ojson(const host::FileCancel& m) {
  auto j = tagged("filecancel");
  j["id"] = m.id;
  j["reason"] = m.reason;
  return j;
}
OJson to_ojson(const host::FileSaved& m) { auto j = tagged("filesaved"); j["id"] = m.id; j["name"] = m.name; return j; }
OJson to_ojson(const host::Restartable& m) { auto j = tagged("restartable"); j["filevault"] = m.filevault; return j; }
OJson to_ojson(const host::Restarting& m) {
  auto j = tagged("restarting");
  j["ok"] = m.ok;
  j["reason"] = m.reason;
  return j;
}
OJson to_ojson(const host::Notice& m) { auto j = tagged("notice"); j["kind"] = m.kind; j["on"] = m.on; return j; }

// Typed readers of one member: nullopt when absent or mistyped.
std::optional<double> number(const Json& o, std::string_view k) {
  const Json* v = json::member(o, k);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
std::optional<std::uint8_t> u8(const Json& o, std::string_view k) {
  const Json* v = json::member(o, k);
  if (!v) return std::nullopt;
  auto n = json::as_unsigned(*v, std::numeric_limits<std::uint8_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}
// A member with a default: absent gives it, present must read.
template <class T, class Get>
std::optional<T> or_default(const Json& o, std::string_view k, T fallback, Get get) {
  if (!json::member(o, k)) return fallback;
  return get(o, k);
}

template <class... O>
bool all(const O&... opts) {
  return (opts.has_value() && ...);
}

std::optional<Input> read_pointer(const Json& o, std::string_view t) {
  auto x = number(o, "x");
  auto y = number(o, "y");
  auto m = or_default<std::uint8_t>(o, "m", 0, u8);
  if (t == "move") {
    if (!all(x, y, m)) return std::nullopt;
    return input::Move{*x, *y, *m};
  }
  auto b = u8(o, "b");
  auto n = or_default<std::uint8_t>(o, "n", 1, u8);
  if (!all(x, y, b, n, m)) return std::nullopt;
  if (t == "down") return input::Down{*x, *y, *b, *n, *m};
  return input::Up{*x, *y, *b, *n, *m};
}

std::optional<Input> read_fields(const Json& o, std::string_view t) {
  using json::get_bool, json::get_string, json::get_u32, json::get_u64;
  if (t == "move" || t == "down" || t == "up") return read_pointer(o, t);
  if (t == "scroll") {
    auto x = number(o, "x"), y = number(o, "y"), dx = number(o, "dx"), dy = number(o, "dy");
    if (!all(x, y, dx, dy)) return std::nullopt;
    return input::Scroll{*x, *y, *dx, *dy};
  }
  if (t == "key") {
    auto code = get_string(o, "code");
    auto down = get_bool(o, "down");
    auto m = or_default<std::uint8_t>(o, "m", 0, u8);
    if (!all(code, down, m)) return std::nullopt;
    return input::Key{std::move(*code), *down, *m};
  }
  if (t == "keyframe") return input::KeyFrame{};
  if (t == "quality") {
    auto relay = get_bool(o, "relay");
    if (!relay) return std::nullopt;
    return input::Quality{*relay};
  }
  if (t == "picture") {
    auto level = u8(o, "level");
    if (!level) return std::nullopt;
    return input::Picture{*level};
  }
  if (t == "clipboard" || t == "chat") {
    auto text = get_string(o, "text");
    if (!text) return std::nullopt;
    if (t == "chat") return input::Chat{std::move(*text)};
    return input::Clipboard{std::move(*text)};
  }
  if (t == "clipimage") {
    auto data = get_string(o, "data");
    auto last = or_default<bool>(o, "last", false, get_bool);
    auto text = or_default<std::string>(o, "text", "", get_string);
    if (!all(data, last, text)) return std::nullopt;
    return input::ClipImage{std::move(*data), *last, std::move(*text)};
  }
  if (t == "display") {
    auto id = get_u32(o, "id");
    if (!id) return std::nullopt;
    return input::Display{*id};
  }
  if (t == "file") {
    auto id = get_u32(o, "id");
    auto name = get_string(o, "name");
    auto size = get_u64(o, "size");
    if (!all(id, name, size)) return std::nullopt;
    return input::File{*id, std::move(*name), *size};
  }
  if (t == "chunk") {
    auto id = get_u32(o, "id");
    auto data = get_string(o, "data");
    if (!all(id, data)) return std::nullopt;
    return input::Chunk{*id, std::move(*data)};
  }
  if (t == "filedone") {
    auto id = get_u32(o, "id");
    if (!id) return std::nullopt;
    return input::FileDone{*id};
  }
  if (t == "filecancel") {
    auto id = get_u32(o, "id");
    auto reason = or_default<std::string>(o, "reason", "", get_string);
    if (!all(id, reason)) return std::nullopt;
    return input::FileCancel{*id, std::move(*reason)};
  }
  if (t == "restart") {
    const Json* p = json::member(o, "password");
    if (!p || !p->is_string()) return std::nullopt;
    return input::Restart{Secret::from(p->get_ref<const std::string&>())};
  }
  return std::nullopt;
}

struct WipedDoc {
  Json doc;
  ~WipedDoc() { wipe_strings(doc); }
};

}  // namespace

std::string write(const HostMsg& msg) {
  OJson j = std::visit([](const auto& m) { return to_ojson(m); }, msg);
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::optional<Input> read_input(std::string_view text) {
  WipedDoc d;
  auto parsed = parse_strict_secret(text);
  if (!parsed) return std::nullopt;
  d.doc = std::move(*parsed);
  auto t = json::get_string(d.doc, "t");
  if (!t) return std::nullopt;
  return read_fields(d.doc, *t);
}

std::vector<ClipImagePart> clip_image_parts(ByteView image) {
  std::vector<ClipImagePart> parts;
  for (std::size_t at = 0; at < image.size(); at += CLIP_IMAGE_PART_BYTES) {
    std::size_t n = std::min(CLIP_IMAGE_PART_BYTES, image.size() - at);
    parts.push_back({b64_encode(image.subspan(at, n)), false});
  }
  if (parts.empty()) parts.push_back({});
  parts.back().last = true;
  return parts;
}

std::optional<Bytes> ClipImageIn::push(std::string_view data, bool last) {
  auto piece = b64_decode(data);
  if (!piece) {
    buffer_ = Bytes();
    broken_ = true;
  } else if (broken_) {
    buffer_ = Bytes();
  } else if (buffer_.size() + piece->size() > CLIP_IMAGE_LIMIT_BYTES) {
    buffer_ = Bytes();
    broken_ = true;
  } else {
    buffer_.insert(buffer_.end(), piece->begin(), piece->end());
  }
  if (!last) return std::nullopt;
  Bytes image = std::move(buffer_);
  bool broken = broken_;
  buffer_ = Bytes();
  broken_ = false;
  if (broken || image.empty()) return std::nullopt;
  return image;
}

}  // namespace zd::remote_proto
