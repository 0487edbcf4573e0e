#include "shell/gtk/pipe.h"

#include <sodium.h>
#include <webkit2/webkit2.h>

namespace zd::shell::gtk {

namespace {
void append_base64(std::string& out, std::string_view data) {
  const std::size_t pos = out.size();
  const std::size_t room = sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(pos + room);
  sodium_bin2base64(out.data() + pos, room, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(pos + room - 1);  // the encoder writes a terminating NUL
}

std::string js_text(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

Pipe::Pipe(Poster post_main, std::string bootstrap)
    : post_main_(std::move(post_main)), bootstrap_(std::move(bootstrap)) {}

std::uint64_t Pipe::generation() const {
  std::lock_guard l(m_);
  return generation_;
}

bool Pipe::send(std::uint64_t generation, std::uint64_t channel, ByteView data) {
  std::lock_guard l(m_);
  if (!open_ || generation != generation_) return false;
  // Joined into items of about one batch each, so a flush takes whole items and never moves
  // the rest of a long queue.
  while (!data.empty()) {
    if (items_.empty() || items_.back().channel != channel || items_.back().data.size() >= BATCH_LIMIT_BYTES)
      items_.push_back({channel, {}});
    std::string& back = items_.back().data;
    std::size_t take = std::min(data.size(), BATCH_LIMIT_BYTES - std::min(BATCH_LIMIT_BYTES, back.size()));
    back.append(as_chars(data.first(take)));
    queued_ += take;
    data = data.subspan(take);
  }
  schedule_locked();
  return true;
}

void Pipe::event(std::string_view name, const OJson& payload) {
  std::string script = "window.__zd.event(" + js_text(name) + "," +
                       payload.dump(-1, ' ', false, OJson::error_handler_t::replace) + ");";
  std::lock_guard l(m_);
  if (!open_) return;
  queued_ += script.size();
  items_.push_back({0, std::move(script)});
  schedule_locked();
}

void Pipe::end(std::uint64_t generation, std::uint64_t channel) {
  std::string script = "window.__zd.chanClose(" + std::to_string(channel) + ");";
  std::lock_guard l(m_);
  if (!open_ || generation != generation_) return;
  queued_ += script.size();
  items_.push_back({0, std::move(script)});
  schedule_locked();
}

bool Pipe::mark(std::uint64_t generation, std::uint64_t channel, const OJson& note) {
  std::string script = "window.__zd.chanMark(" + std::to_string(channel) + "," +
                       note.dump(-1, ' ', false, OJson::error_handler_t::replace) + ");";
  std::lock_guard l(m_);
  if (!open_ || generation != generation_) return false;
  queued_ += script.size();
  items_.push_back({0, std::move(script)});
  schedule_locked();
  return true;
}

void Pipe::schedule_locked() {
  if (scheduled_ || in_flight_ >= MAX_SCRIPTS_IN_FLIGHT) return;
  if (in_flight_ > 0 && queued_ < JOIN_BYTES) return;  // script_done() flushes it
  scheduled_ = true;
  post_main_([self = shared_from_this()] { self->flush(); });
}

std::shared_ptr<SendWindow> Pipe::window(std::uint64_t generation, std::uint64_t channel) {
  std::lock_guard l(m_);
  if (!open_ || generation != generation_) {
    auto dead = std::make_shared<SendWindow>();
    dead->close();
    return dead;
  }
  if (auto it = windows_.find(channel); it != windows_.end())
    if (auto w = it->second.lock()) return w;
  std::erase_if(windows_, [](const auto& kv) { return kv.second.expired(); });
  auto w = std::make_shared<SendWindow>();
  windows_[channel] = w;
  return w;
}

void Pipe::acknowledged(std::uint64_t channel, std::size_t bytes, std::optional<std::size_t> window,
                        std::optional<std::size_t> scroll_out_lines) {
  std::shared_ptr<SendWindow> w;
  {
    std::lock_guard l(m_);
    auto it = windows_.find(channel);
    if (it == windows_.end()) return;
    w = it->second.lock();
    if (!w) windows_.erase(it);
  }
  if (!w) return;
  if (scroll_out_lines) w->set_scroll_out_lines(*scroll_out_lines);
  if (window && *window) w->set_limit(*window);
  w->acknowledged(bytes);
}

void Pipe::close_windows_locked(std::vector<std::shared_ptr<SendWindow>>& out) {
  for (auto& [id, weak] : windows_)
    if (auto w = weak.lock()) out.push_back(std::move(w));
  windows_.clear();
}

void Pipe::attach(WebKitWebView* view) {
  std::lock_guard l(m_);
  view_ = view;
}

void Pipe::page_changed() {
  std::vector<std::shared_ptr<SendWindow>> gone;
  {
    std::lock_guard l(m_);
    ++generation_;
    items_.clear();
    queued_ = 0;
    close_windows_locked(gone);
  }
  for (auto& w : gone) w->close();
}

void Pipe::close() {
  std::vector<std::shared_ptr<SendWindow>> gone;
  {
    std::lock_guard l(m_);
    open_ = false;
    items_.clear();
    queued_ = 0;
    view_ = nullptr;
    close_windows_locked(gone);
  }
  for (auto& w : gone) w->close();
}

void Pipe::flush() {
  std::vector<Item> batch;
  WebKitWebView* view;
  {
    std::lock_guard l(m_);
    scheduled_ = false;
    view = view_;
    if (!open_ || !view || items_.empty() || in_flight_ >= MAX_SCRIPTS_IN_FLIGHT) return;
    std::size_t size = 0;
    while (!items_.empty() && (batch.empty() || size + items_.front().data.size() <= BATCH_LIMIT_BYTES)) {
      size += items_.front().data.size();
      queued_ -= items_.front().data.size();
      batch.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    ++in_flight_;
  }
  // Encoded outside the lock: senders on other threads keep queueing meanwhile.
  std::size_t size = bootstrap_.size();
  for (const auto& it : batch) size += it.data.size() * 4 / 3 + 48;
  std::string script;
  script.reserve(size);
  script = bootstrap_;
  for (const auto& it : batch) {
    if (it.channel == 0) {
      script += it.data;
      continue;
    }
    script += "window.__zd.chan(";
    script += std::to_string(it.channel);
    script += ",\"";
    append_base64(script, it.data);
    script += "\");";
  }
  auto* self = new std::shared_ptr<Pipe>(shared_from_this());
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) { script_done(source, result, data); }, self);
}

void Pipe::script_done(void* source, void* result, void* data) {
  auto* holder = static_cast<std::shared_ptr<Pipe>*>(data);
  std::shared_ptr<Pipe> self = std::move(*holder);
  delete holder;
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), G_ASYNC_RESULT(result), &err);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);  // a page that is going away or threw: nothing to retry
  bool more;
  {
    std::lock_guard l(self->m_);
    --self->in_flight_;
    more = !self->items_.empty() && !self->scheduled_;
  }
  if (more) self->flush();
}

PipeChannel::~PipeChannel() {
  if (auto pipe = pipe_.lock()) pipe->end(generation_, id_);
}

bool PipeChannel::send(Bytes data) {
  auto pipe = pipe_.lock();
  if (!pipe) return false;
  // Counted first: the page may consume and acknowledge the bytes before send() returns.
  window()->sent(data.size());
  return pipe->send(generation_, id_, data);
}

bool PipeChannel::mark(const OJson& note) {
  auto pipe = pipe_.lock();
  return pipe && pipe->mark(generation_, id_, note);
}

}  // namespace zd::shell::gtk
