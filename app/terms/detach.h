// Detached terminal windows: a tab moves into a window of its own ("detached-<id>") whose page
// attaches to it. When that window goes away the tab closes, unless the page handed it back first.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "app/core/commands.h"

namespace zd::commands {

inline constexpr int DETACHED_WIDTH = 960, DETACHED_HEIGHT = 620;
// How long a detach waits for the window that handed the terminal back to close.
inline constexpr std::chrono::milliseconds HAND_BACK_WAIT{3000};
inline constexpr int DETACHED_MIN_WIDTH = 480, DETACHED_MIN_HEIGHT = 320;

// The label of terminal `id`'s detached window.
std::string detached_label(std::uint32_t id);

// The page address of a detached window: "index.html?detach=" and the detach description's
// compact JSON, each byte as two lower-case hex digits.
std::string detach_url(const OJson& spec);

// A move of terminal `id` asked for from the calling window: notes where the keyboard is.
void move_asked(const Ctx& ctx, std::uint32_t id);
// Whether the window attaching terminal `id` takes the keyboard: only when a move of it was asked
// for and the keyboard is where it was then, untouched since (no other window had it, no click in
// ours), with no other move asked meanwhile and no lock (the person's keys were still going to
// this terminal), or the page said since that they are on it again, and the vault is unlocked.
// Takes the note.
bool keyboard_follows(const Ctx& ctx, std::uint32_t id);
// The vault locked: its lock screen has the person's keys, so no move under way takes them until
// the page says they are back on the moving terminal.
void moves_dropped(AppState& st);
// The page that asked for the move of terminal `id` says where the person's keys are in it, each
// time that changes: elsewhere (a field, a dialog, another pane, the lock screen), and the window the
// terminal moves to does not take the keyboard; or on the moving terminal again with the keyboard
// in that window, and it does, unless something moves them before the attach.
Result detach_keys_elsewhere(Ctx& ctx, const Args& a);
// Whether the last attach of terminal `id` gave the calling window the keyboard with it (the
// person's keys followed the terminal here); asked once, by the page that attached it.
Result detach_keyboard_came(Ctx& ctx, const Args& a);

rt::Task<Result> detach_open(Ctx ctx, Args a);
// A hand-back from a detached window while the main window is closed: nobody would take the
// terminal, and the window's close would end it. Refused; the window keeps it.
inline constexpr const char* NO_MAIN_WINDOW = "the main window is closed: the terminal stays in this window";
Result detach_release(Ctx& ctx, const Args& a);

// Decides a tab's fate once its detached window is gone: kept when released, else closed.
rt::Task<void> detach_watch(std::shared_ptr<AppState> st, std::uint32_t id);

}  // namespace zd::commands
