#include "platform/x_selection.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/unicode.h"

namespace zd::platform::xsel {

namespace {

// A property is read in requests of at most this much, so that no single reply is huge.
constexpr std::uint32_t SLICE_BYTES = 4 * 1024 * 1024;
constexpr std::size_t TARGETS_MAX_BYTES = 16 * 1024;

template <class T>
struct Freed {
  T* p;
  explicit Freed(T* x) : p(x) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

xcb_atom_t intern(xcb_connection_t* x, std::string_view name) {
  auto cookie = xcb_intern_atom(x, 0, static_cast<std::uint16_t>(name.size()), name.data());
  Freed r(xcb_intern_atom_reply(x, cookie, nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

struct Reader::Conn {
  xcb_connection_t* x = nullptr;
  xcb_window_t window = XCB_WINDOW_NONE;
  xcb_atom_t selection = XCB_ATOM_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;  // where the owner puts its answer
  xcb_atom_t incr = XCB_ATOM_NONE;
  ~Conn() { xcb_disconnect(x); }  // the window goes with it, and any transfer still under way

  // The next event that `match` takes; others are dropped. None at the deadline or a broken connection.
  template <class M>
  xcb_generic_event_t* wait(Deadline deadline, M match) {
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(x)) {
        if (match(ev)) return ev;
        std::free(ev);
      }
      if (xcb_connection_has_error(x)) return nullptr;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(x), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    }
  }

  // The property's size and type as it is now; type none when it is not there.
  struct Shape {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint32_t bytes = 0;
  };
  std::optional<Shape> shape() {
    Freed r(xcb_get_property_reply(x, xcb_get_property(x, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    if (!r) return std::nullopt;
    return Shape{r->type, r->bytes_after};
  }

  // Appends the first `bytes` of the property to `out` and deletes it; false when it changed under us.
  bool take(std::uint32_t bytes, std::string& out) {
    std::uint32_t at = 0;
    while (at < bytes) {
      const std::uint32_t want = std::min(SLICE_BYTES, bytes - at);
      auto cookie = xcb_get_property(x, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, at / 4, (want + 3) / 4);
      Freed r(xcb_get_property_reply(x, cookie, nullptr));
      if (!r || r->type == XCB_ATOM_NONE) return false;
      const auto n = static_cast<std::uint32_t>(xcb_get_property_value_length(r.p));
      if (n == 0) return false;
      const auto use = std::min(n, bytes - at);
      out.append(static_cast<const char*>(xcb_get_property_value(r.p)), use);
      at += use;
    }
    xcb_delete_property(x, window, property);
    xcb_flush(x);
    return true;
  }

  // The pieces of an incremental transfer until its empty end piece.
  Got pieces(std::size_t max_bytes, Deadline deadline, xcb_atom_t target) {
    Got g;
    xcb_delete_property(x, window, property);  // asks for the first piece
    xcb_flush(x);
    for (;;) {
      xcb_generic_event_t* ev = wait(deadline, [this](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!ev) return {Outcome::TimedOut, {}};
      std::free(ev);
      auto s = shape();
      if (!s) return {Outcome::Absent, {}};
      if (s->type == XCB_ATOM_NONE) continue;  // a notice with nothing behind it
      if (s->bytes == 0) {
        xcb_delete_property(x, window, property);
        xcb_flush(x);
        g.outcome = Outcome::Ok;
        g.as_asked = s->type == target;
        return g;
      }
      if (s->bytes > max_bytes - g.data.size()) return {Outcome::TooBig, {}};
      if (!take(s->bytes, g.data)) return {Outcome::Absent, {}};
    }
  }
};

Reader::Reader(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
Reader::~Reader() = default;

std::unique_ptr<Reader> Reader::open(std::string_view selection) {
  auto c = std::make_unique<Conn>();
  c->x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c->x)) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(c->x);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (!screen) return nullptr;
  c->window = xcb_generate_id(c->x);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c->x, XCB_COPY_FROM_PARENT, c->window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  c->selection = intern(c->x, selection);
  c->property = intern(c->x, "ZD_SELECTION");
  c->incr = intern(c->x, "INCR");
  if (c->selection == XCB_ATOM_NONE || c->property == XCB_ATOM_NONE || c->incr == XCB_ATOM_NONE) return nullptr;
  return std::unique_ptr<Reader>(new Reader(std::move(c)));
}

Got Reader::read(std::string_view target, std::size_t max_bytes, Deadline deadline) {
  Conn& c = *c_;
  const xcb_atom_t t = intern(c.x, target);
  if (t == XCB_ATOM_NONE) return {Outcome::Absent, {}};
  xcb_delete_property(c.x, c.window, c.property);
  xcb_convert_selection(c.x, c.window, c.selection, t, c.property, XCB_CURRENT_TIME);
  xcb_flush(c.x);
  xcb_generic_event_t* ev = c.wait(deadline, [&c](xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
    return n->requestor == c.window && n->selection == c.selection;
  });
  if (!ev) return {Outcome::TimedOut, {}};
  const bool refused = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property == XCB_ATOM_NONE;
  std::free(ev);
  if (refused) return {Outcome::Absent, {}};
  auto s = c.shape();
  if (!s || s->type == XCB_ATOM_NONE) return {Outcome::Absent, {}};
  const bool as_asked = s->type == t;
  if (s->type == c.incr) {
    // The value is a lower bound of the size: one too large ends the read before any piece moves.
    // Some owners (xclip) give none; the pieces are then bounded as they come.
    if (s->bytes >= 4) {
      Freed r(xcb_get_property_reply(c.x, xcb_get_property(c.x, 0, c.window, c.property, c.incr, 0, 1), nullptr));
      if (!r) return {Outcome::Absent, {}};
      if (xcb_get_property_value_length(r.p) >= 4) {
        std::uint32_t lower = 0;
        std::memcpy(&lower, xcb_get_property_value(r.p), 4);
        if (lower > max_bytes) return {Outcome::TooBig, {}};
      }
    }
    return c.pieces(max_bytes, deadline, t);
  }
  if (s->bytes > max_bytes) return {Outcome::TooBig, {}};
  Got g;
  if (!c.take(s->bytes, g.data)) return {Outcome::Absent, {}};
  g.outcome = Outcome::Ok;
  g.as_asked = as_asked;
  return g;
}

std::optional<std::vector<std::string>> Reader::targets(Deadline deadline) {
  Got g = read("TARGETS", TARGETS_MAX_BYTES, deadline);
  if (g.outcome != Outcome::Ok) return std::nullopt;
  const std::size_t n = g.data.size() / 4;
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  cookies.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t a = 0;
    std::memcpy(&a, g.data.data() + i * 4, 4);
    cookies.push_back(xcb_get_atom_name(c_->x, a));
  }
  std::vector<std::string> names;
  for (auto cookie : cookies) {
    Freed r(xcb_get_atom_name_reply(c_->x, cookie, nullptr));
    if (r) names.emplace_back(xcb_get_atom_name_name(r.p), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.p)));
  }
  return names;
}

Got read_text(std::string_view selection, std::size_t max_bytes, std::chrono::milliseconds timeout) {
  auto r = Reader::open(selection);
  if (!r) return {Outcome::NoDisplay, {}};
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  Got g = r->read("UTF8_STRING", max_bytes, deadline);
  if (g.outcome == Outcome::Absent) {
    g = r->read("STRING", max_bytes, deadline);
    if (g.outcome == Outcome::Ok) {
      std::string utf8;
      for (unsigned char ch : g.data) utf8 += unicode::encode(static_cast<char32_t>(ch));
      if (utf8.size() > max_bytes) return {Outcome::TooBig, {}};
      g.data = std::move(utf8);
    }
  }
  if (g.outcome != Outcome::Ok) return g;
  while (!g.data.empty() && g.data.back() == '\0') g.data.pop_back();
  if (g.data.find('\0') != std::string::npos) return {Outcome::Nul, {}};
  if (!unicode::valid_utf8(g.data)) return {Outcome::NotUtf8, {}};
  return g;
}

}  // namespace zd::platform::xsel
