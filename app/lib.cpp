#include "app/lib.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/core/commands.h"
#include "app/core/main_menu.h"
#include "app/files/transfers.h"
#include "app/remote/host_hook.h"
#include "app/remote/hosting.h"
#include "app/remote/remote.h"
#include "app/remote/sessionbar.h"
#include "app/remote/supervisor.h"
#include "app/sync/sync.h"
#include "app/terms/terms.h"
#include "app/tunnels/tunnel_commands.h"
#include "app/core/bundle.h"
#include "app/updates/updates.h"
#include "app/vault/syslock.h"
#include "base/fsutil.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "platform/clipboard.h"
#include "platform/dirs.h"
#include "platform/menu_entry.h"
#include "remote-host/gtk/pasteboard.h"
#include "rt/runtime.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/clipboard.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/instance.h"

namespace zd {

namespace fs = std::filesystem;

namespace {

// At quit, before the shell goes: opens in flight are cancelled, every tab is closed, and their
// readers, pumps and writers are waited for (within a bound); after this nothing of the tabs reaches
// the application any more. Blocks; runs on the main thread after its loop has ended.
void quit_tabs(std::shared_ptr<AppState> st) {
  // How long the quit waits for each step; a step that takes longer is given up on, and the gate
  // keeps whatever is still running away from the application.
  constexpr auto STEP_LIMIT = std::chrono::seconds{10};
  transfers::quit(st, STEP_LIMIT);
  commands::cancel_opens(*st);
  // The page reads nothing more: output stops going to it, so no producer waits for its room.
  std::vector<std::shared_ptr<Output>> outputs = st->outputs.with([](const auto& m) {
    std::vector<std::shared_ptr<Output>> out;
    for (const auto& entry : m) out.push_back(entry.second);
    return out;
  });
  for (auto& o : outputs) o->attach(nullptr);
  outputs.clear();
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  rt::spawn(
      [](std::shared_ptr<AppState> st, std::shared_ptr<std::promise<void>> closed) -> rt::Task<void> {
        std::vector<std::uint32_t> ids = st->terms.with([](const auto& terms) {
          std::vector<std::uint32_t> out;
          for (const auto& entry : terms) out.push_back(entry.first);
          return out;
        });
        for (std::uint32_t id : ids) co_await commands::close_term(st, id);
        // A running tunnel's reconnect would ask the application for host keys after it is gone.
        std::vector<std::string> tunnel_ids;
        {
          auto guard = co_await st->tunnels_mutex.lock();
          for (const auto& entry : st->tunnels) tunnel_ids.push_back(entry.first);
        }
        for (auto& id : tunnel_ids) co_await tunnels::stop_tunnel_task(*st, id);
        closed->set_value();
      }(st, closed),
      "closing the tabs at quit");
  (void)done.wait_for(STEP_LIMIT);
  (void)st->activity->wait_idle(STEP_LIMIT);
  st->activity->close_gate();
}

constexpr std::string_view BACKGROUND_HOST_FLAG = "--background-host";
constexpr std::string_view RENAMED_FLAG = "--renamed";
constexpr std::string_view AUTOMATION_FLAG = "--automation";  // test hook: WebKitWebDriver may drive the app
constexpr std::string_view FORMER_BUNDLE_NAME = "ZavikTerm.app";
constexpr std::string_view BUNDLE_NAME = "Zavik Deck.app";
constexpr std::string_view LEGACY_DATA_NAME = "net.varsk.zavikterm";
constexpr std::string_view VAULT_FILE = "vault.json";
constexpr std::string_view PID_FILE = "window-app.pid";
constexpr std::string_view HOST_INSTANCE_SUFFIX = ".host";  // the background host's application id
constexpr std::string_view EDIT_FOLDER = "edit";
constexpr std::string_view QUICK_UNLOCK_MARKER = "quick-unlock.on";
// The configuration is built on a thread of its own with this stack; a failure there ends the
// process with this status.
constexpr std::size_t CONFIG_THREAD_STACK_BYTES = 8u << 20;
constexpr int CONFIG_FAILED_STATUS = 101;
constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_OFFSET_SWAPPED = 0x84222325cbf29ce4ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

bool has_arg(int argc, char** argv, std::string_view flag) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && flag == argv[i]) return true;
  return false;
}

// ZAVIKTERM_DATA_DIR when it is set to something; an empty value counts as unset.
std::optional<fs::path> data_dir_env() {
  const char* v = std::getenv("ZAVIKTERM_DATA_DIR");
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

std::shared_ptr<AppState> app_state(shell::App& app) { return app.state().get<AppState>(); }

// The window app's background sync tasks, ended at exit: they hold the application state.
struct SyncTasks {
  std::shared_ptr<sync::Loop> loop;
};

void register_state(shell::App& app, const fs::path& dir) {
  app.state().manage(AppState::create(dir / VAULT_FILE));
  app.state().manage(std::make_shared<RemoteState>());
}

shell::Menu main_menu(const shell::AppConfig& cfg) {
  shell::Menu menu = shell::gtk::default_menu(cfg);
  const shell::MenuItem sep{"", "", "", {}, true};
  auto item = [](std::string id, std::string text, std::string accel = {}) {
    return shell::MenuItem{std::move(id), std::move(text), std::move(accel), {}, false};
  };
  // "page:" items are the main window's own commands; the page handles their chords itself.
  for (auto& top : menu) {
    if (!top.id.empty()) continue;
    auto& items = top.submenu;
    if (top.text == "File") {
      items.insert(items.begin(), {item("page:new-local", "New Tab", "Ctrl+Shift+T"),
                                   item("page:detach", "Move Pane to New Window", "Ctrl+Shift+E"), sep});
    } else if (top.text == "Edit") {
      items.insert(items.end(), {sep, item("app-settings", "Preferences…", "Ctrl+Shift+,")});
    } else if (top.text == "View") {
      items.insert(items.end(), {sep, item("page:font-bigger", "Bigger Text", "Ctrl++"),
                                 item("page:font-smaller", "Smaller Text", "Ctrl+-"),
                                 item("page:font-reset", "Reset Text Size", "Ctrl+0")});
    } else if (top.text == "Help") {
      items.insert(items.begin(), {item("help-changelog", "What's New (Changelog)"),
                                   item("help-shortcuts", "Keyboard Shortcuts"),
                                   item("help-downloads", "Download Links…"), sep});
    }
  }
  return menu;
}

// The web storage of each data store: the default store in the platform's folder, an overridden
// data folder's store inside that folder.
shell::gtk::StoreDirs store_dirs(const shell::AppConfig& cfg, const std::optional<fs::path>& data,
                                 const std::optional<shell::gtk::StoreId>& id) {
  fs::path base;
  if (id && data) {
    base = *data / "webview" / hex_encode(*id);
  } else if (auto home = platform::home_dir()) {
    base = web_data_parent(*home) / cfg.identifier;
  } else {
    return {};  // no home: storage that lasts the session only
  }
  return {base, base / "cache"};
}

struct ConfigResult {
  std::optional<shell::AppConfig> cfg;
  std::string error;
};

void* build_config(void* out) {
  auto* r = static_cast<ConfigResult*>(out);
  try {
    auto cfg = shell::parse_app_config(shell::gtk::embedded_assets().config_json);
    if (cfg)
      r->cfg = std::move(*cfg);
    else
      r->error = cfg.error();
  } catch (const std::exception& e) {
    r->error = e.what();
  }
  return nullptr;
}

// Builds the configuration on its own thread with an 8 MiB stack; ends the process on failure.
shell::AppConfig config_or_exit() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK_BYTES);
  ConfigResult result;
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_config, &result) != 0) {
    std::fprintf(stderr, "could not start the configuration thread\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!result.cfg) {
    std::fprintf(stderr, "the generated configuration panicked during creation: %s\n", result.error.c_str());
    std::exit(CONFIG_FAILED_STATUS);
  }
  return std::move(*result.cfg);
}

// An installed copy puts itself in the desktop's menu, and moves the entry along when it moves. A
// data-folder override is a test or a second profile: it leaves the user's menu alone.
void register_in_menu(const shell::AppConfig& cfg) {
  if (data_dir_env()) return;
  auto bundle = bundle::current_bundle();
  if (!bundle) return;
  platform::MenuEntry entry;
  entry.id = cfg.identifier;
  entry.name = cfg.product_name;
  entry.comment = cfg.description;
  entry.program = *bundle / "Contents" / "MacOS" / updates::running_program_name();
  std::vector<std::string> pngs;  // the icons' bytes live as long as the entry
  for (auto [size, path] : {std::pair{32, "/icons/32x32.png"}, {128, "/icons/128x128.png"}, {256, "/icons/128x128@2x.png"}}) {
    const auto* file = shell::gtk::find_file(shell::gtk::embedded_assets().files, path);
    auto bytes = file ? shell::gtk::file_bytes(*file) : std::nullopt;
    if (!bytes) continue;
    pngs.push_back(std::move(*bytes));
    entry.icons.push_back({size, {}});
  }
  for (std::size_t i = 0; i < pngs.size(); ++i) entry.icons[i].png = pngs[i];
  if (auto err = platform::install_menu_entry(entry)) std::fprintf(stderr, "menu entry: %s\n", err->c_str());
}

// A former install's bundle is renamed once and relaunched from its new name; true when this
// process should end now.
bool rename_bundle() {
  if (data_dir_env()) return false;
  auto bundle = bundle::current_bundle();
  if (!bundle || bundle->filename() != FORMER_BUNDLE_NAME) return false;
  fs::path renamed = bundle->parent_path() / BUNDLE_NAME;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(renamed, ec))) return false;
  fs::rename(*bundle, renamed, ec);
  if (ec) return false;
  std::string cmd = "/usr/bin/touch";
  if (pid_t pid = fork(); pid == 0) {
    execl(cmd.c_str(), cmd.c_str(), renamed.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  } else if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  updates::relaunch_after_exit(renamed, {std::string(RENAMED_FLAG)});
  return true;
}

// Core dumps would hold decrypted vault contents.
void disable_core_dumps() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0);
}
}  // namespace

std::optional<fs::path> data_dir(const std::optional<fs::path>& override_dir, const shell::App& app) {
  if (override_dir) return override_dir;
  if (auto base = platform::data_home()) return *base / app.config().identifier;
  return std::nullopt;
}

std::array<std::uint8_t, 16> webview_data_store_id(std::string_view path) {
  std::uint64_t h1 = FNV_OFFSET, h2 = FNV_OFFSET_SWAPPED;
  for (unsigned char b : unicode::lossy(path)) {
    h1 = (h1 ^ b) * FNV_PRIME;
    h2 = (h2 ^ (static_cast<std::uint64_t>(b) << 3)) * FNV_PRIME;
  }
  std::array<std::uint8_t, 16> id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<std::uint8_t>(h1 >> (56 - 8 * i));
    id[8 + i] = static_cast<std::uint8_t>(h2 >> (56 - 8 * i));
  }
  return id;
}

fs::path web_data_parent(const fs::path& home) { return home / ".local" / "share" / "webkit"; }

void migrate_legacy_data(const fs::path& data, const std::optional<fs::path>& home) {
  if (!data.has_parent_path()) return;
  const fs::path legacy = data.parent_path() / LEGACY_DATA_NAME;
  std::error_code ec;
  if (!fs::exists(legacy / VAULT_FILE, ec) || fs::exists(data / VAULT_FILE, ec)) return;
  const std::string name_of_legacy(LEGACY_DATA_NAME);
  auto failed = [&] {
    std::fprintf(stderr, "could not move the data of %s to %s\n", name_of_legacy.c_str(), data.c_str());
  };
  if (!fs::exists(fs::symlink_status(data, ec))) {
    fs::rename(legacy, data, ec);
    if (ec) return failed();
  } else {
    // The whole listing first: a listing that breaks off part-way moves nothing and is a failure,
    // never a success that leaves the rest behind.
    std::vector<fs::path> entries;
    fs::directory_iterator it(legacy, ec);
    if (ec) return failed();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return failed();
      entries.push_back(it->path().filename());
    }
    if (ec) return failed();
    for (const fs::path& entry : entries) {
      fs::rename(legacy / entry, data / entry, ec);
      if (ec) return failed();
    }
    fs::remove(legacy, ec);  // only when empty
  }
  fs::remove(data / QUICK_UNLOCK_MARKER, ec);
  fs::path name = data.filename().empty() ? data.parent_path().filename() : data.filename();
  if (home && !name.empty()) {
    fs::path web = web_data_parent(*home);
    if (fs::exists(web / LEGACY_DATA_NAME, ec) && !fs::exists(fs::symlink_status(web / name, ec)))
      fs::rename(web / LEGACY_DATA_NAME, web / name, ec);
  }
  std::fprintf(stderr, "moved the data of %s to %s\n", name_of_legacy.c_str(), data.c_str());
}

fs::path window_pid_path(const AppState& state) { return state.vault_path.parent_path() / PID_FILE; }

void write_window_pid(shell::App& app, bool write) {
  auto st = app_state(app);
  if (!st) return;
  fs::path p = window_pid_path(*st);
  std::error_code ec;
  if (!write) {
    fs::remove(p, ec);
    return;
  }
  // Whole or not at all: a reader that sees the file sees the number.
  (void)write_secret_file(p, as_bytes(std::to_string(getpid())));
}

void menu_event_handler(shell::App& app, std::string_view id) {
  if (id == "app-settings") {
    app.emit_to("main", "show-settings", "general");
  } else if (id == "help-changelog") {
    app.emit_to("main", "show-help", "changelog");
  } else if (id == "help-shortcuts") {
    app.emit_to("main", "show-help", "shortcuts");
  } else if (id == "help-downloads") {
    app.emit_to("main", "show-help", "downloads");
  } else if (id == "viewer-disconnect") {
    app.emit("viewer-disconnect", nullptr);
  } else if (id == "app-quit") {
    app.exit(0);
  } else if (id.starts_with("page:")) {
    app.emit_to("main", "menu-action", std::string(id.substr(5)));
  }
}

bool run_event_handler(shell::App& app, shell::RunEvent event, std::optional<int> exit_code) {
  const bool host = BACKGROUND_HOST.load();
  switch (event) {
    case shell::RunEvent::Exit:
      // Sync requests end first, whoever started them: a slow server holds up no part of the quit.
      if (auto st = app_state(app)) sync::quit(*st);
      if (auto tasks = app.state().get<SyncTasks>(); tasks && tasks->loop) std::exchange(tasks->loop, nullptr)->stop();
      // Hosting ends too: its long poll would hold the blocking pool, and so the exit, for up to 25 s.
      remote::quit_hosting(app);
      // Tabs end in order while the shell still stands: nothing of theirs reaches it afterwards.
      if (auto st = app_state(app)) quit_tabs(st);
      if (!host) write_window_pid(app, false);
      return true;
    case shell::RunEvent::ExitRequested:
      // The background host ends only when the program itself asks, with a code.
      return !host || exit_code.has_value();
    case shell::RunEvent::Reopen:
      if (host)
        remote::open_window_app(app);
      else
        background::show_main(app);
      return true;
    default:
      return true;
  }
}

std::optional<std::string> setup_app(bool background_host, bool renamed, shell::App& app) {
  if (background_host) {
    auto dir = data_dir(data_dir_env(), app);
    if (!dir) {
      std::fprintf(stderr, "app data dir\n");
      std::abort();
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    register_state(app, *dir);
    remote::background_host(app);
    remote::spawn_presence(app);
    return std::nullopt;
  }

  shell::Menu menu = main_menu(app.config());
  auto holder = std::make_shared<MainMenu>();
  holder->menu = menu;
  holder->english = menu;
  app.state().manage(holder);
  app.set_menu(menu);

  std::optional<fs::path> dir = data_dir_env();
  std::optional<std::array<std::uint8_t, 16>> store;
  if (dir) {
    store = webview_data_store_id(dir->string());
  } else {
    dir = data_dir(std::nullopt, app);
    if (!dir) {
      std::fprintf(stderr, "app data dir\n");
      std::abort();
    }
    migrate_legacy_data(*dir, platform::home_dir());
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  fs::remove_all(*dir / EDIT_FOLDER, ec);
  register_state(app, *dir);
  app.state().get<AppState>()->webview_store = store;
  app.state().manage(std::make_shared<SyncTasks>(SyncTasks{sync::spawn_loop(app, app_state(app))}));

  watch_screen_lock(app);

  const shell::WindowConfig* main = app.config().window("main");
  if (!main) return "the configuration has no window labelled main";
  if (auto err = app.create_window(*main, store)) return *err;
  app.on_window_event("main", remote::keep_hosting_on_close);
  write_window_pid(app, true);
  register_in_menu(app.config());
  if (renamed) {
    // The renamed bundle brings back only a background host the person turned on.
    if (remote::unattended_enabled(app)) remote::kickstart_host(app);
    app.focus_window("main");
  }
  remote::window_app_hosting(app);
  remote::spawn_presence(app);
  return std::nullopt;
}

int run(int argc, char** argv) {
  disable_core_dumps();
  raise_open_file_limit();
  if (has_arg(argc, argv, BACKGROUND_HOST_FLAG)) {
    BACKGROUND_HOST = true;
  } else if (rename_bundle()) {
    return 0;
  }
  const bool renamed = has_arg(argc, argv, RENAMED_FLAG);
  const bool automation = has_arg(argc, argv, AUTOMATION_FLAG);
  const bool host = BACKGROUND_HOST.load();
  // Sessions a test drives stay on loopback.
  remote::set_loopback_peers(automation);

  shell::AppConfig cfg = config_or_exit();
  if (!shell::gtk::init(argc, argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  platform::set_clipboard(shell::gtk::gtk_clipboard());
  remote::set_desktop_clipboard(remote_host::gtk_pasteboard());

  shell::gtk::Options opts;
  opts.assets = shell::gtk::embedded_assets();
  opts.automation = automation;
  opts.store_dirs = [cfg, data = data_dir_env()](const std::optional<shell::gtk::StoreId>& id) {
    return store_dirs(cfg, data, id);
  };
  // The two modes run side by side, so each has its own id; a second start of either raises the first.
  opts.instance_id = shell::gtk::instance_id(cfg.identifier, host ? HOST_INSTANCE_SUFFIX : "", data_dir_env());
  shell::App* app_ptr = nullptr;
  shell::Hooks hooks;
  hooks.on_command = [&app_ptr, automation](shell::Call&& call) {
    if (automation && remote::automation_call(*app_ptr, call)) return true;
    return commands::command_dispatcher(*app_ptr, std::move(call));
  };
  hooks.setup = [host, renamed](shell::App& app) { return setup_app(host, renamed, app); };
  hooks.on_menu = menu_event_handler;
  hooks.on_run_event = run_event_handler;
  int status;
  {
    shell::gtk::GtkApp app(std::move(cfg), std::move(hooks), std::move(opts));
    app_ptr = &app;
    status = app.run();
  }
  rt::shutdown();
  return status;
}

}  // namespace zd
