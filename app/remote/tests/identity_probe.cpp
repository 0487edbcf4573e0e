// One process of the identity race: opens its vault in the shared data folder, says "ready", waits
// for a line on standard input, then publishes its device record and prints "records <count>"
// followed by the sign_pk of every device record in its vault.
#include <iostream>
#include <string>

#include "app/core/state.h"
#include "app/remote/devices.h"
#include "base/hex.h"
#include "vault/vault.h"

int main(int argc, char** argv) {
  using namespace zd;
  if (argc != 3) return 2;
  auto key = hex_decode(argv[2]);
  auto st = AppState::create(argv[1]);
  if (!key || !st) return 2;
  bool unlocked = st->vault.with([&](std::shared_ptr<vault::Vault>& v) { return v && v->unlock_with_key(*key); });
  if (!unlocked) return 3;
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  auto me = remote::publish_self(*st, "probe");
  if (!me) {
    std::cout << "failed " << me.error() << std::endl;
    return 4;
  }
  auto records = remote::account_records(*st);
  if (!records) return 5;
  std::cout << "records " << records->size();
  for (const auto& r : *records) std::cout << " " << r.sign_pk;
  std::cout << std::endl;
  return 0;
}
