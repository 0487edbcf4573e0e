#include "shell/shell.h"

#include <algorithm>

#include "shell/flow.h"

namespace zd::shell {

bool Channel::has_room() const { return !window_ || window_->has_room(); }

std::size_t Channel::unacknowledged() const { return window_ ? window_->outstanding() : 0; }

bool Channel::wait_room(std::chrono::steady_clock::duration timeout) const {
  return !window_ || window_->wait_room(timeout);
}

Resolver::~Resolver() {
  if (!done_.load()) reject("the command ended without an answer");
}

void Resolver::resolve(Json value) {
  if (done_.exchange(true)) return;
  fn_(true, std::move(value));
}

void Resolver::resolve_ordered(OJson value) {
  if (done_.exchange(true)) return;
  if (ordered_)
    ordered_(std::move(value));
  else
    fn_(true, Json(std::move(value)));
}

void Resolver::reject(std::string sentence) {
  if (done_.exchange(true)) return;
  fn_(false, Json(std::move(sentence)));
}

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string not_allowed_text(std::string_view command, std::string_view window) {
  return "command " + std::string(command) + " not allowed in window " + std::string(window);
}

void route_call(const AppConfig& cfg, const CommandHandler& handler, Call&& call) {
  if (!cfg.allows(call.window, call.name)) {
    call.resolver->reject(not_allowed_text(call.name, call.window));
    return;
  }
  auto resolver = call.resolver;
  std::string name = call.name;
  if (!handler || !handler(std::move(call))) resolver->reject(command_not_found_text(name));
}

// A window keeps the paths of its drops until it goes; a busy window is bounded by what its user drops.
void App::note_drop(std::string_view label, const std::vector<std::string>& paths) {
  std::lock_guard l(drops_m_);
  auto it = drops_.find(label);
  if (it == drops_.end()) it = drops_.emplace(std::string(label), std::vector<std::string>{}).first;
  it->second.insert(it->second.end(), paths.begin(), paths.end());
}

bool App::was_dropped(std::string_view label, const std::string& path) const {
  std::lock_guard l(drops_m_);
  auto it = drops_.find(label);
  return it != drops_.end() && std::find(it->second.begin(), it->second.end(), path) != it->second.end();
}

void App::forget_drops(std::string_view label) {
  std::lock_guard l(drops_m_);
  if (auto it = drops_.find(label); it != drops_.end()) drops_.erase(it);
}

}  // namespace zd::shell
