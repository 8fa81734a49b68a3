#include "plugins/auth/index.h"

#include <chrono>
#include <vector>

#include "halvec/access.h"
#include "halvec/base/context.h"
#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "halvec/room.h"
#include "plugins/auth/sign.h"

namespace halvec::auth {
namespace {

// Written once from the "Auth" section before the run function starts; read
// only after that, so the checks need no lock.
struct AuthConfig {
  std::string Key;         // players': the AES key, the initialisation vector and the sign's prefix
  std::string PublishKey;  // publishers': the same three, for the signs of publish requests
};

AuthConfig config;

[[maybe_unused]] const bool registered =
    (InstallPlugin({"Auth", 4, {{"Key", &config.Key}, {"PublishKey", &config.PublishKey}}, [] { ClearSignCache(); }}),
     true);

// A key of another length cannot be the cipher's initialisation vector:
// every sign would fail and nobody would learn why. Its value stays out of the log.
void requireKeySize(std::string_view setting, const std::string& key) {
  if (key.size() != kKeySize)
    Fatal("Plugins.Auth: setting {} is {} bytes long; it must be exactly {} bytes (AES-128)", setting, key.size(),
          kKeySize);
}

}  // namespace

void ClearSignCache() {
  // A section with only a PublishKey guards publishers and leaves players free.
  const bool players = !config.Key.empty() || config.PublishKey.empty();
  if (players) requireKeySize("Key", config.Key);
  if (!config.PublishKey.empty()) requireKeySize("PublishKey", config.PublishKey);
  // Signs are checked each time they are presented; no record of the signs
  // that passed is kept, since no check would read it.
  if (players) {
    AuthHooks.AddHook([](const std::string& sign) { return CheckSign(sign); });
    OnPublishHooks.AddHook([](Room& room) { onPublish(room); });
  }
  if (!config.PublishKey.empty())
    PublishAuthHooks.AddHook([](const std::string& sign) { return CheckPublishSign(sign); });
}

Error CheckSign(const std::string& sign) { return auth::CheckSign(sign, config.Key, std::chrono::system_clock::now()); }

Error CheckPublishSign(const std::string& sign) {
  return auth::CheckSign(sign, config.PublishKey, std::chrono::system_clock::now());
}

void onPublish(Room& room) {
  struct Waiting {
    std::string id;
    std::string sign;
    Context ctx;  // the subscriber's: cancelling it is its Close
  };
  // The subscriber table is read under the room's lock; the checks and the
  // closing run after it, so that neither holds the room's fan-out up. The
  // contexts are copies: a subscriber that has left meanwhile only has its
  // finished context cancelled again, which does nothing.
  std::vector<Waiting> waiting;
  room.ForEachSubscriber([&](OutputStream& s) {
    if (!DecidedPerViewer(s)) waiting.push_back({s.SubscriberInfo.ID, s.Sign, s.Context()});
  });
  for (auto& w : waiting) {
    if (Error err = CheckSign(w.sign)) {
      Log("{} in room {}:{}", w.id, room.StreamPath(), err.Text());
      w.ctx.Cancel();
    }
  }
}

}  // namespace halvec::auth
