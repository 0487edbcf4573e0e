#include "app/updates/errors.h"

namespace zd::updates {

std::string friendly(const UpdateError& e) {
  using K = UpdateError::Kind;
  switch (e.kind) {
    case K::Io:
      return "The update could not be installed here (" + e.text +
             "). Move Zavik Deck to a folder you can write to and try again, or download the new version from the "
             "releases page.";
    case K::NoManifest: return "No update information is available right now. Try again later.";
    case K::Network:
    case K::NotPublished: return "The update server could not be reached. Check the internet connection and try again.";
    case K::Signature: return "The downloaded update is not signed by Zavik Deck for this version, so it was not installed.";
    case K::RestoreFailed:
      return "The update failed halfway and the app could not be put back. The previous app is kept at " + e.text + ".";
    case K::Refused: return "Installing needs an administrator's permission, and it was not given. Nothing was changed.";
    case K::Other: break;
  }
  return "The update failed: " + e.text;
}

}  // namespace zd::updates
