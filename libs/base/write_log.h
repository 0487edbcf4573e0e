// The partial files one transfer job has written, kept by the job across its attempts (SFTP and FTP
// alike): a resumed attempt continues only files it wrote itself and never appends to someone
// else's, skips the files it already put in place, and giving the job up removes the partial files
// it wrote, wherever they lie, and nothing else. Keys are the paths the job transfers to.
#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zd {

class WriteLog {
 public:
  // The job has a partial file of `target` that it wrote (in this attempt or an earlier one).
  bool has(const std::string& target) const {
    std::lock_guard l(m_);
    return parts_.contains(target);
  }
  // The transfer to `target` now writes `part`.
  void add(const std::string& target, const std::string& part) {
    std::lock_guard l(m_);
    parts_.insert_or_assign(target, part);
  }
  // The partial file of `target` is gone: it was removed (or, for a download, is complete; nothing
  // more is kept of it).
  void settled(const std::string& target) {
    std::lock_guard l(m_);
    parts_.erase(target);
  }
  // The partial file of `target` took its place: the upload is complete.
  void placed(const std::string& target) {
    std::lock_guard l(m_);
    parts_.erase(target);
    placed_.insert(target);
  }
  // This job completed `target` in an earlier attempt (it may have changed since).
  bool was_placed(const std::string& target) const {
    std::lock_guard l(m_);
    return placed_.contains(target);
  }
  // The partial files written and not yet settled.
  std::vector<std::string> parts() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& [target, part] : parts_) out.push_back(part);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::set<std::string> placed_;
  std::map<std::string, std::string> parts_;
};

}  // namespace zd
