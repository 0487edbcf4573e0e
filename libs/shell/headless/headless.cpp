#include "shell/headless/headless.h"

#include "rt/runtime.h"

namespace zd::shell::headless {

bool MemoryChannel::send(Bytes data) {
  if (closed_) return false;
  if (auto* w = window()) w->sent(data.size());
  {
    std::lock_guard l(m_);
    sent_ += data.size();
    messages_.push_back(std::move(data));
  }
  cv_.notify_all();
  return true;
}

bool MemoryChannel::mark(const OJson& note) {
  if (closed_) return false;
  std::lock_guard l(m_);
  marks_.push_back(sent_);
  notes_.push_back(note);
  return true;
}

std::vector<OJson> MemoryChannel::notes() const {
  std::lock_guard l(m_);
  return notes_;
}

std::vector<std::size_t> MemoryChannel::marks() const {
  std::lock_guard l(m_);
  return marks_;
}

void MemoryChannel::close() {
  closed_ = true;
  if (auto* w = window()) w->close();
}

void MemoryChannel::ack(std::size_t n) {
  if (auto* w = window()) w->acknowledged(n);
}

std::vector<Bytes> MemoryChannel::messages() const {
  std::lock_guard l(m_);
  return messages_;
}

Bytes MemoryChannel::all_bytes() const {
  std::lock_guard l(m_);
  Bytes all;
  for (const auto& m : messages_) all.insert(all.end(), m.begin(), m.end());
  return all;
}

bool MemoryChannel::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] {
    std::string all;
    for (const auto& m : messages_) all.append(as_chars(m));
    return all.find(needle) != std::string::npos;
  });
}

HeadlessApp::HeadlessApp(AppConfig cfg, Hooks hooks)
    : cfg_(std::move(cfg)), hooks_(std::move(hooks)), main_([this] { loop(); }) {
  rt::set_main_poster([this](std::function<void()> fn) { post(std::move(fn)); });
}

HeadlessApp::~HeadlessApp() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // The poster stays until the queue is drained: a closure run then that posts again must land in
  // this queue, not on the runtime's own main thread after this object is gone.
  main_.join();
  rt::set_main_poster(nullptr);
}

void HeadlessApp::post(std::function<void()> fn) {
  {
    std::lock_guard l(m_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void HeadlessApp::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void HeadlessApp::run_main(std::function<void()> fn) {
  std::promise<void> done;
  post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<std::string> HeadlessApp::start() {
  std::optional<std::string> err;
  if (hooks_.setup) run_main([&] { err = hooks_.setup(*this); });
  return err;
}

std::future<HeadlessApp::Answer> HeadlessApp::invoke(std::string name, Json args, std::string window) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  Call call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.window = window;
  call.resolver = std::make_shared<Resolver>([promise](bool ok, Json v) {
    if (ok)
      promise->set_value(std::move(v));
    else
      promise->set_value(std::unexpected(v.get<std::string>()));
  });
  call.channel = [this, window](std::uint64_t id) -> ChannelPtr {
    std::lock_guard l(m_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.first != window) return nullptr;
    return it->second.second;
  };
  post([this, call = std::move(call)]() mutable { route_call(cfg_, hooks_.on_command, std::move(call)); });
  return fut;
}

HeadlessApp::Answer HeadlessApp::invoke_wait(std::string name, Json args, std::string window,
                                             std::chrono::milliseconds timeout) {
  auto f = invoke(name, std::move(args), std::move(window));
  if (f.wait_for(timeout) != std::future_status::ready) return std::unexpected("timed out waiting for " + name);
  return f.get();
}

HeadlessApp::Answer HeadlessApp::invoke_text(std::string name, Json args, std::string window,
                                             std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  Call call;
  call.name = name;
  call.args = std::move(args);
  call.window = window;
  call.resolver = std::make_shared<Resolver>(
      [promise](bool ok, Json v) {
        if (ok)
          promise->set_value(Json(v.dump()));
        else
          promise->set_value(std::unexpected(v.get<std::string>()));
      },
      [promise](OJson v) { promise->set_value(Json(v.dump())); });
  call.channel = [this, window](std::uint64_t id) -> ChannelPtr {
    std::lock_guard l(m_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.first != window) return nullptr;
    return it->second.second;
  };
  post([this, call = std::move(call)]() mutable { route_call(cfg_, hooks_.on_command, std::move(call)); });
  if (fut.wait_for(timeout) != std::future_status::ready) return std::unexpected("timed out waiting for " + name);
  return fut.get();
}

std::shared_ptr<MemoryChannel> HeadlessApp::new_channel(std::string window, std::size_t flow_window) {
  std::lock_guard l(m_);
  auto ch = std::make_shared<MemoryChannel>(next_channel_++, flow_window);
  channels_[ch->id()] = {std::move(window), ch};
  return ch;
}

std::vector<Event> HeadlessApp::events() const {
  std::lock_guard l(m_);
  return events_;
}

std::optional<Event> HeadlessApp::wait_event(std::string_view name, std::chrono::milliseconds timeout,
                                             std::size_t skip) const {
  std::unique_lock l(m_);
  std::optional<Event> found;
  cv_.wait_for(l, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& e : events_)
      if (e.name == name && seen++ == skip) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

void HeadlessApp::emit(std::string_view event, const OJson& payload) {
  {
    std::lock_guard l(m_);
    events_.push_back({"", std::string(event), Json(payload), payload.dump()});
  }
  cv_.notify_all();
}

void HeadlessApp::emit_to(std::string_view label, std::string_view event, const OJson& payload) {
  {
    std::lock_guard l(m_);
    events_.push_back({std::string(label), std::string(event), Json(payload), payload.dump()});
  }
  cv_.notify_all();
}

std::optional<std::string> HeadlessApp::create_window(const WindowConfig& cfg,
                                                      std::optional<std::array<std::uint8_t, 16>> data_store_id) {
  std::lock_guard l(m_);
  if (windows_.contains(cfg.label)) return "a window labelled " + cfg.label + " already exists";
  windows_[cfg.label] = Window{cfg, data_store_id, {}, cfg.visible};
  return std::nullopt;
}

void HeadlessApp::show_window(std::string_view label) {
  std::lock_guard l(m_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    it->second.shown = true;
    it->second.minimized = false;
  }
}

void HeadlessApp::minimize_window(std::string_view label) {
  std::lock_guard l(m_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    it->second.shown = true;
    it->second.minimized = true;
  }
}

bool HeadlessApp::minimized(std::string_view label) const {
  std::lock_guard l(m_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.minimized;
}

void HeadlessApp::set_status_area(bool present) {
  std::lock_guard l(m_);
  status_area_ = present;
}

bool HeadlessApp::tray_shown(std::string_view id) const {
  std::lock_guard l(m_);
  auto it = trays_.find(id);
  return status_area_ && it != trays_.end() && it->second.first.visible;
}

void HeadlessApp::hide_window(std::string_view label) {
  std::lock_guard l(m_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.shown = false;
}

void HeadlessApp::focus_window(std::string_view label) {
  std::lock_guard l(m_);
  if (!windows_.contains(label)) return;
  focused_.emplace_back(label);
  keyboard_to(label);
}

void HeadlessApp::activate(std::string_view label) {
  std::lock_guard l(m_);
  keyboard_to(label);
}

void HeadlessApp::press(std::string_view label, bool again) {
  std::lock_guard l(m_);
  if (!windows_.contains(label) || again) return;
  ++keyboard_.presses;
  if (keyboard_.label != label) ++keyboard_.presses_away;
}

void HeadlessApp::keyboard_to(std::string_view label) {
  if (keyboard_.label == label) return;
  keyboard_.label = label;
  ++keyboard_.changes;
}

KeyboardAt HeadlessApp::keyboard_at() const {
  std::lock_guard l(m_);
  return keyboard_;
}

std::vector<std::string> HeadlessApp::focused() const {
  std::lock_guard l(m_);
  return focused_;
}

bool HeadlessApp::shown(std::string_view label) const {
  std::lock_guard l(m_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.shown;
}

bool HeadlessApp::has_window(std::string_view label) const {
  std::lock_guard l(m_);
  return windows_.find(label) != windows_.end();
}

void HeadlessApp::close_window(std::string_view label) {
  WindowEventHandler handler;
  {
    std::lock_guard l(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    windows_.erase(it);
    if (auto h = window_handlers_.find(label); h != window_handlers_.end()) {
      handler = std::move(h->second);
      window_handlers_.erase(h);
    }
  }
  // as the desktop does: the handler sees where the keyboard was as the window went
  if (handler) handler(*this, label, WindowEvent::Destroyed);
  std::lock_guard l(m_);
  if (keyboard_.label == label) keyboard_to("");
}

void HeadlessApp::on_window_event(std::string_view label, WindowEventHandler handler) {
  std::lock_guard l(m_);
  if (windows_.contains(label)) window_handlers_[std::string(label)] = std::move(handler);
}

std::vector<std::string> HeadlessApp::window_labels() const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (const auto& [k, v] : windows_) out.push_back(k);
  return out;
}

void HeadlessApp::set_menu(const Menu& menu) {
  std::lock_guard l(m_);
  menu_ = menu;
}

void HeadlessApp::exit(std::optional<int> code) {
  bool proceed = true;
  if (hooks_.on_run_event) proceed = hooks_.on_run_event(*this, RunEvent::ExitRequested, code);
  if (!proceed) return;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent::Exit, code);
  std::lock_guard l(m_);
  exit_code_ = code.value_or(0);
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard l(m_);
  return exit_code_;
}

Menu HeadlessApp::menu() const {
  std::lock_guard l(m_);
  return menu_;
}

std::optional<std::array<std::uint8_t, 16>> HeadlessApp::data_store_id(std::string_view label) const {
  std::lock_guard l(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.store;
}

std::optional<WindowConfig> HeadlessApp::window_config(std::string_view label) const {
  std::lock_guard l(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.cfg;
}

std::vector<std::pair<int, int>> HeadlessApp::resizes(std::string_view label) const {
  std::lock_guard l(m_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<std::pair<int, int>>{} : it->second.resizes;
}

void HeadlessApp::resize_window(std::string_view label, int width, int height) {
  std::lock_guard l(m_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.resizes.emplace_back(width, height);
}

void HeadlessApp::set_primary_monitor(std::optional<Monitor> size) {
  std::lock_guard l(m_);
  monitor_ = size;
}

std::optional<Monitor> HeadlessApp::primary_monitor() const {
  std::lock_guard l(m_);
  return monitor_;
}

void HeadlessApp::answer_dialogs(std::vector<std::string> paths) {
  std::lock_guard l(m_);
  dialog_answer_ = std::move(paths);
}

std::vector<FileDialog> HeadlessApp::dialogs() const {
  std::lock_guard l(m_);
  return dialogs_;
}

void HeadlessApp::pick_files(FileDialog dialog, FileDialogDone done) {
  std::vector<std::string> answer;
  {
    std::lock_guard l(m_);
    dialogs_.push_back(std::move(dialog));
    answer = dialog_answer_;
  }
  post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

bool HeadlessApp::tray_exists(std::string_view id) const {
  std::lock_guard l(m_);
  return trays_.find(id) != trays_.end();
}

void HeadlessApp::tray_create(const TrayIcon& icon, TrayHandler handler) {
  std::lock_guard l(m_);
  auto& t = trays_[icon.id];
  t.first.icon = icon;
  t.first.created += 1;
  t.second = std::move(handler);
}

void HeadlessApp::tray_update(const TrayIcon& icon) {
  std::lock_guard l(m_);
  if (auto it = trays_.find(icon.id); it != trays_.end()) it->second.first.icon = icon;
}

void HeadlessApp::tray_set_visible(std::string_view id, bool visible) {
  std::lock_guard l(m_);
  if (auto it = trays_.find(id); it != trays_.end()) it->second.first.visible = visible;
}

std::optional<HeadlessApp::TrayState> HeadlessApp::tray(std::string_view id) const {
  std::lock_guard l(m_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.first;
}

void HeadlessApp::choose_tray_item(std::string_view id, std::string item) {
  run_main([this, id = std::string(id), item = std::move(item)] {
    TrayHandler handler;
    {
      std::lock_guard l(m_);
      if (auto it = trays_.find(id); it != trays_.end()) handler = it->second.second;
    }
    if (handler) handler(*this, item);
  });
}

}  // namespace zd::shell::headless
