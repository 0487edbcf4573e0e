// The signalling half of a viewer for whole-window tests: reaches a host by its ID and session code
// at the meeting point given, sends the session description read from standard input (a line
// {"offer": desc}, as the aiortc viewer prints it) as an attended request under the name given, and
// prints {"answer": desc} or {"refused": sentence} on one line.
#include <iostream>
#include <string>

#include "base/json.h"
#include "remote/host.h"
#include "remote/signal.h"
#include "rt/runtime.h"
#include "rt/tests/run_sync.h"

int main(int argc, char** argv) {
  using namespace zd;
  using namespace zd::remote;
  if (argc != 5) {
    std::cerr << "usage: attended_viewer MEETING_POINT ID CODE NAME\n";
    return 2;
  }
  std::string line;
  std::getline(std::cin, line);
  Json offer = Json::parse(line, nullptr, false);
  if (!offer.is_object() || !offer.contains("offer")) return 2;
  auto keys = DeviceKeys::generate();
  if (!keys) return 3;
  auto signal = Signal::create(argv[1], std::move(*keys));
  if (!signal) {
    std::cout << Json{{"refused", std::string(signal.error().text())}}.dump() << std::endl;
    return 0;
  }
  auto outcome = rt::testing::run_sync(
      [](std::shared_ptr<Signal> s, std::string id, std::string code, std::string name,
         std::string sdp) -> rt::Task<Result<Answer>> {
        auto found = co_await ask_in(s, std::move(id), std::move(code));
        if (!found) co_return std::unexpected(found.error());
        co_return co_await exchange(s, found->sign_pk, found->seal_pk, std::nullopt, std::move(name),
                                    std::move(sdp), std::nullopt);
      }(*signal, argv[2], argv[3], argv[4], offer["offer"].dump()),
      std::chrono::seconds(150));
  if (outcome)
    std::cout << Json{{"answer", Json::parse(outcome->sdp, nullptr, false)}}.dump() << std::endl;
  else
    std::cout << Json{{"refused", std::string(outcome.error().text())}}.dump() << std::endl;
  rt::shutdown();
  return 0;
}
