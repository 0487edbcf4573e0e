#include "sync-client/pass.h"

#include "sync-client/trusted.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "sync-client/trusted.h"
#include "sync-proto/bytes.h"
#include "vault/vault.h"

namespace zd::sync_client {

namespace {

constexpr std::uint16_t OK = 200;
constexpr std::uint16_t BAD_REQUEST = 400;
constexpr std::uint16_t CONFLICT = 409;
constexpr std::uint16_t EPOCH_MOVED = 412;
constexpr std::uint16_t TOO_LARGE = 413;
constexpr std::string_view CONFLICT_SUFFIX = " (conflict copy)";
constexpr std::string_view OTHER_RECORD =
    "the server answered a conflict with another record than the one sent, so nothing of it was applied";

vault::SealedRecord sealed(const RecordWire& w) { return {w.id, w.rev, w.deleted, w.nonce, w.ct}; }

std::optional<std::uint64_t> local_rev(const vault::Vault& v, const std::string& id) {
  auto it = v.file().records.find(id);
  if (it == v.file().records.end()) return std::nullopt;
  return it->second.rev;
}

// What one page did: applied to the state and the counters only once its one write succeeded.
struct PageDone {
  std::map<std::string, std::uint64_t> synced;
  std::uint64_t pulled = 0, invalid = 0, conflicts = 0;
  std::optional<SyncError> error;  // what stopped the page, when it was not the vault
};

// What settling one conflict did.
struct Settled {
  vault::ApplyOutcome outcome;
  bool copy = false;
};

// The server's copy replaces ours, and our edit, unless it is the same edit, stays as a new record
// under `copy_id`. `any_rev`: taken whatever the two revisions (a conflict found while pulling,
// where ours may carry the higher number); otherwise only when not older.
vault::VResult<Settled> settle(vault::Vault& v, const vault::SealedRecord& theirs, bool ours_deleted,
                               const std::string& copy_id, bool any_rev) {
  std::optional<vault::Record> mine;
  if (!ours_deleted) {
    auto got = v.get(theirs.id);
    if (!got) return std::unexpected(got.error());
    mine = std::move(*got);
  }
  auto outcome = any_rev ? v.replace_sealed(theirs) : v.force_apply_sealed(theirs);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome != vault::ApplyOutcome::Applied || !mine) return Settled{*outcome, false};
  auto now = v.get(theirs.id);
  if (!now) return std::unexpected(now.error());
  if (*now && same_edit(**now, *mine)) return Settled{*outcome, false};
  if (auto put = v.put(copy_id, mine->kind, name_it(mine->data)); !put) return std::unexpected(put.error());
  return Settled{*outcome, true};
}

// Applies records in their order with one write of the vault file; a failure keeps none of them.
vault::VResult<void> apply_page(vault::Vault& v, const std::vector<RecordWire>& records, PageDone& done) {
  return v.write_once([&](vault::Vault& w) -> vault::VResult<void> {
    for (const RecordWire& r : records) {
      auto known_it = done.synced.find(r.id);
      const std::uint64_t known = known_it == done.synced.end() ? 0 : known_it->second;
      auto ours = w.file().records.find(r.id);
      // Someone else changed a record that we changed too since we last synced it: a conflict,
      // whichever revision number is higher (ours may have counted more edits). The very value we
      // hold is no conflict.
      if (ours != w.file().records.end() && ours->second.rev > known && r.rev > known &&
          !(ours->second == vault::Sealed{r.rev, r.deleted, r.nonce, r.ct})) {
        auto copy_id = sync_proto::random_id();
        if (!copy_id) {
          done.error = proto_message(copy_id.error());
          return std::unexpected(vault::VaultError(vault::VaultErrc::Crypto));
        }
        const bool ours_deleted = ours->second.deleted;
        auto settled = settle(w, sealed(r), ours_deleted, *copy_id, true);
        if (!settled) return std::unexpected(settled.error());
        if (settled->outcome != vault::ApplyOutcome::Applied) {
          ++done.invalid;
          continue;
        }
        ++done.pulled;
        done.synced[r.id] = r.rev;
        if (settled->copy || (ours_deleted && !r.deleted)) ++done.conflicts;  // both deleting is no conflict
        continue;
      }
      auto outcome = w.apply_sealed(sealed(r));
      if (!outcome) return std::unexpected(outcome.error());
      switch (*outcome) {
        case vault::ApplyOutcome::Applied:
          ++done.pulled;
          done.synced[r.id] = r.rev;
          break;
        case vault::ApplyOutcome::Stale:
          if (local_rev(w, r.id) == r.rev && !done.synced.contains(r.id)) done.synced[r.id] = r.rev;
          // The server holds an older revision than one it had taken from us: something (a key
          // change prepared before our upload reached it) replaced ours, so ours goes again.
          if (r.rev < known) done.synced[r.id] = r.rev;
          break;
        case vault::ApplyOutcome::Invalid:
          ++done.invalid;
          break;
      }
    }
    return {};
  });
}

// Pulled records not yet applied. They are applied together, with one write of the vault file,
// when the pull ends, however it ends; a pull that gathers more than PULL_BATCH records (and more
// than the vault held at its last write) writes on the way. So a first pull writes the file once
// up to PULL_BATCH records and at most about three times its final size beyond: linear in the
// records, where a write per record (or per page) grows with their square.
constexpr std::size_t PULL_BATCH = 20'000;
struct Pending {
  std::vector<RecordWire> records;
  std::int64_t cursor = 0;  // the cursor after the last page gathered
  std::size_t threshold = PULL_BATCH;
};

// Applies what was gathered; the cursor and the synced revisions move only when it was written.
SResult<void> flush(VaultAccess& access, SyncState& state, SyncReport& report, Pending& pending) {
  if (!pending.records.empty()) {
    PageDone done{state.synced};
    std::size_t held = 0;
    auto applied = access.with([&](vault::Vault& v) {
      auto r = apply_page(v, pending.records, done);
      held = v.file().records.size();
      return r;
    });
    if (!applied) return std::unexpected(applied.error());
    if (done.error) return fail(std::move(*done.error));
    if (!*applied) return fail(ve(applied->error()));
    state.synced = std::move(done.synced);
    report.pulled += done.pulled;
    report.invalid += done.invalid;
    report.conflicts += done.conflicts;
    pending.records.clear();
    pending.threshold = std::max(PULL_BATCH, held);
  }
  state.cursor = pending.cursor;
  return {};
}

SResult<void> pull(Client& client, VaultAccess& access, SyncState& state, SyncReport& report) {
  Pending pending;
  pending.cursor = state.cursor;
  // Whatever ends the pull, the pages read before it are applied first.
  auto stop = [&](SyncError e) -> SResult<void> {
    if (auto ok = flush(access, state, report, pending); !ok) return ok;
    return fail(std::move(e));
  };
  for (int pages = 1;; ++pages) {
    auto reply = client.call("GET", "/v1/changes?since=" + std::to_string(pending.cursor) + "&limit=" +
                                        std::to_string(PAGE_LIMIT), {});
    if (!reply) return stop(reply.error());
    if (reply->status != OK) return stop(server_error(reply->status, reply->body));
    auto page = parse_body(reply->body, read_changes);
    if (!page) return stop(SyncError::message(page.error().message));
    if (auto ok = check_epoch(state.epoch, page->epoch); !ok) return stop(ok.error());
    state.server_recovery = page->recovery;

    std::move(page->records.begin(), page->records.end(), std::back_inserter(pending.records));
    auto moves_on = feed_moves_on(pending.cursor, *page, pages);
    pending.cursor = page->cursor;
    if (!moves_on) return stop(moves_on.error());
    if (!page->more || pending.records.size() >= pending.threshold)
      if (auto ok = flush(access, state, report, pending); !ok) return ok;
    if (!page->more) return {};
  }
}

SResult<void> conflict(Client&, VaultAccess& access, SyncState& state, SyncReport& report,
                       const vault::SealedRecord& local, const Reply& reply) {
  auto body = parse_body(reply.body, read_conflict);
  if (!body) return fail(SyncError::message(body.error().message));
  // The server's copy settles only the record that was sent; taken under another id it would
  // overwrite that record and leave ours marked as synced without ever reaching the server.
  if (body->current.id != local.id) return fail(SyncError::message(std::string(OTHER_RECORD)));
  auto copy_id = sync_proto::random_id();
  if (!copy_id) return fail(proto_message(copy_id.error()));
  const RecordWire& current = body->current;

  auto settled =
      access.with([&](vault::Vault& v) { return settle(v, sealed(current), local.deleted, *copy_id, false); });
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return fail(ve(settled->error()));
  if ((*settled)->outcome != vault::ApplyOutcome::Applied) {
    ++report.invalid;
    return {};
  }
  state.synced[local.id] = current.rev;
  if ((*settled)->copy || local.deleted) ++report.conflicts;
  return {};
}

// The epoch a 412 names: its "epoch" member when it is a usable number, else one past ours.
std::uint32_t moved_epoch(const Reply& reply, std::uint32_t ours) {
  auto j = parse_strict(as_chars(reply.body));
  if (j && j->is_object())
    if (const Json* e = json::member(*j, "epoch"))
      if (auto n = json::as_unsigned(*e, std::numeric_limits<std::uint32_t>::max()))
        return static_cast<std::uint32_t>(*n);
  return ours + 1;
}

SResult<void> push(Client& client, VaultAccess& access, SyncState& state, SyncReport& report) {
  for (int cycle = 0; cycle < PUSH_CYCLES; ++cycle) {
    auto list = access.with([&](vault::Vault& v) {
      std::vector<vault::SealedRecord> out;
      for (auto& r : v.sealed_records()) {
        auto it = state.synced.find(r.id);
        if (r.rev > (it == state.synced.end() ? 0 : it->second)) out.push_back(std::move(r));
      }
      return out;
    });
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return {};

    for (const vault::SealedRecord& r : *list) {
      PutRecordReq req{r.rev, r.deleted, r.nonce, r.ct, state.epoch};
      auto reply = client.call("PUT", "/v1/records/" + r.id, to_bytes(to_json(req).dump()));
      if (!reply) return std::unexpected(reply.error());
      switch (reply->status) {
        case OK:
          state.synced[r.id] = r.rev;
          ++report.pushed;
          break;
        case BAD_REQUEST:
        case TOO_LARGE:
          state.synced[r.id] = r.rev;
          ++report.skipped;
          break;
        case CONFLICT:
          if (auto ok = conflict(client, access, state, report, r, *reply); !ok) return ok;
          break;
        case EPOCH_MOVED: {
          std::uint32_t theirs = moved_epoch(*reply, state.epoch);
          if (auto ok = check_epoch(state.epoch, theirs); !ok) return ok;
          return fail(server_error(reply->status, reply->body));
        }
        default:
          return fail(server_error(reply->status, reply->body));
      }
    }
  }
  return {};
}

Json without_info(const vault::Record& r) {
  if (r.kind != "session" || !r.data.is_object()) return r.data;
  Json d = r.data;
  d.erase("info");
  return d;
}

}  // namespace

SResult<void> check_epoch(std::uint32_t local, std::uint32_t server) {
  if (local == server) return {};
  if (local < server) return fail(SyncError::key_rotated(server));
  return fail(SyncError::message(
      "the sync server is behind this device (it may have been restored from an old backup), so nothing was sent"));
}

SResult<void> feed_moves_on(std::int64_t since, const ChangesResp& page, int pages) {
  if (!page.more) return {};
  if (page.cursor <= since)
    return fail(SyncError::message("the sync server keeps answering that more changes follow without moving on, so "
                                   "the sync was stopped"));
  if (pages >= MAX_PAGES)
    return fail(SyncError::message("the sync server keeps sending pages of changes, far more than an account holds, "
                                   "so the sync was stopped"));
  return {};
}

bool same_edit(const vault::Record& a, const vault::Record& b) {
  if (a.kind != b.kind) return false;
  return without_info(a) == without_info(b);
}

Json name_it(const Json& data) {
  if (!data.is_object()) return data;
  const Json* name = json::member(data, "name");
  if (!name || !name->is_string()) return data;
  Json out = data;
  out["name"] = name->get<std::string>() + std::string(CONFLICT_SUFFIX);
  return out;
}

SResult<SyncReport> sync_once(Client& client, VaultAccess& vault, SyncState& state) {
  SyncReport report;
  if (auto ok = pull(client, vault, state, report); !ok) return std::unexpected(ok.error());
  // What the pull brought is checked once against what this device holds (trusted.h); a list it
  // writes back goes out with the push.
  const TrustedDevice self = trusted_self(state.device_id, client.keys());
  auto news = vault.with([&](vault::Vault& v) { return take_news(v, self, state.epoch); });
  if (!news) return std::unexpected(news.error());
  if (!*news) return std::unexpected(news->error());
  if (auto ok = push(client, vault, state, report); !ok) return std::unexpected(ok.error());
  state.last_sync = now();
  state.last_error.reset();
  return report;
}

}  // namespace zd::sync_client
