#include "app/updates/fetch.h"

#include "http/client.h"

namespace zd::updates {

std::expected<Response, UpdateError> http_get(const std::string& url, std::chrono::seconds timeout,
                                              std::size_t max_bytes, const PieceFn& on_piece) {
  // Release hosts send downloads on to their storage; a redirect never leaves HTTPS for plain HTTP.
  http::Agent agent(http::Options{.limit = timeout, .max_reply_bytes = max_bytes, .max_redirects = 5});
  auto r = agent.send(http::Request{"GET", url, {{"user-agent", "zavikterm-updater"}}, {}}, on_piece);
  if (!r) {
    if (r.error().kind == http::Failure::Kind::TooLarge)
      return std::unexpected(UpdateError::other("the server sent more than expected"));
    if (r.error().kind == http::Failure::Kind::NoSuchHost) return std::unexpected(UpdateError::not_published(r.error().message));
    return std::unexpected(UpdateError::network(r.error().message));
  }
  return Response{r->status, std::move(r->body)};
}

}  // namespace zd::updates
