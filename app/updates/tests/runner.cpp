// The application's side of an install in a process of its own, so that the step after exit can
// wait for it: runner <endpoint> <downloads> <pubkey> <version> <bundle>. Prints the outcome, then
// stays until standard input closes, and ends as the application would.
#include <cstdio>
#include <future>
#include <iostream>

#include "app/updates/commands.h"
#include "rt/runtime.h"
#include "shell/headless/headless.h"

using namespace zd;

namespace {
rt::Task<void> run_install(shell::App* app, std::string version, std::filesystem::path bundle,
                           std::promise<std::expected<void, std::string>>* done) {
  done->set_value(co_await updates::install(*app, version, bundle));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  shell::AppConfig cfg;
  cfg.version = "1.0.31";
  cfg.updater.endpoints = {argv[1]};
  cfg.updater.downloads = argv[2];
  cfg.updater.pubkey = argv[3];
  shell::headless::HeadlessApp app(cfg, shell::Hooks{});
  std::promise<std::expected<void, std::string>> done;
  auto answer = done.get_future();
  rt::spawn(run_install(&app, argv[4], argv[5], &done), "install");
  auto r = answer.get();
  if (r)
    std::printf("installed exit=%d events=%zu\n", app.exit_code().value_or(-1), app.events().size());
  else
    std::printf("failed: %s\n", r.error().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  rt::shutdown();
  return 0;
}
