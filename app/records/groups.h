// Connection groups: named folders whose defaults (host, port, user, jump hosts, authentication,
// follow flag) member connections inherit key by key. Inherited values are copies, brought in step
// by refresh_members after every group save and at every listing.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/record_json.h"
#include "base/json.h"
#include "vault/error.h"
#include "vault/record.h"

namespace zd {
namespace vault {
class Vault;
}
struct SessionRec;

// One group (vault kind "group"); stored with an empty `id`, read back with the record's id.
struct GroupRec {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;  // 0 = none
  std::string user;
  std::vector<std::string> jump;
  std::optional<records::AuthMethod> auth;
  records::Extra auth_extra;  // keys of "auth" its reader does not know
  bool follow = false;
  std::string color;
  std::uint64_t created = 0;
  records::Extra extra;

  static std::expected<GroupRec, std::string> from_json(const Json& v);
  Json to_json() const;
};

namespace groups {

inline constexpr std::string_view GROUP_KIND = "group";

constexpr std::size_t NAME_MAX_BYTES = 60;
constexpr std::size_t HOST_MAX_BYTES = 255;
constexpr std::size_t USER_MAX_BYTES = 64;
constexpr std::size_t COLOR_MAX_BYTES = 24;
constexpr std::size_t JUMP_MAX = 8;

// A trimmed group name that a group may carry: not empty, at most NAME_MAX_BYTES, no control character.
bool name_ok(std::string_view trimmed);
// Every readable group by id; unreadable records are skipped.
vault::VResult<std::map<std::string, GroupRec>> load_groups(const vault::Vault& v);
// Applies one group to one member; true when the member changed.
bool copy_defaults(SessionRec& rec, const GroupRec& group);
// Brings every member of every group in step and stores those that changed; answers their count.
vault::VResult<std::size_t> refresh_members(vault::Vault& v);
// The id of the group of that name (letter case ignored), created when there is none.
vault::VResult<std::string> ensure_group(vault::Vault& v, std::string_view name);
// Stores a group under its id (the stored value carries an empty id).
vault::VResult<void> store_group(vault::Vault& v, const GroupRec& group);
Json group_ui(const GroupRec& group);
bool same_name(const std::vector<const GroupRec*>& others, std::string_view name);

// The checks of a group save. `stored` is the group being replaced (none for a new one),
// `groups` every stored group, `sessions` every stored connection record.
std::expected<GroupRec, std::string> prepare(GroupRec group, const GroupRec* stored,
                                             const std::map<std::string, GroupRec>& groups,
                                             const std::vector<vault::Record>& sessions);

// Gives the orphans whose folder names the group (ignoring case and surrounding space) to it.
vault::VResult<void> adopt_orphans(vault::Vault& v, const std::string& group_id);
// Releases every member of a group (group, folder and inherit emptied) and deletes the group.
// A record that is not a group changes nothing.
vault::VResult<void> delete_group(vault::Vault& v, const std::string& id);

}  // namespace groups
}  // namespace zd
