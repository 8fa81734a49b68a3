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

// Players': the AES key, the initialisation vector and the sign's prefix;
// publishers': the same three, for the signs of publish requests. A section
// with only a PublishKey guards publishers and leaves players free.
struct AuthConfig {
  std::string Key;
  std::string PublishKey;
  bool GuardsPlayers() const { return !Key.empty() || PublishKey.empty(); }
  std::vector<SettingField> Fields() {
    return {{"Key", &Key, [this] { return GuardsPlayers() ? keySize(Key) : Error(); }, SettingReload::NextUse, true},
            {"PublishKey", &PublishKey, [this] { return PublishKey.empty() ? Error() : keySize(PublishKey); },
             SettingReload::NextUse, true}};
  }

 private:
  // A key of another length cannot be the cipher's initialisation vector:
  // every sign would fail and nobody would learn why.
  static Error keySize(const std::string& key) {
    if (key.size() == kKeySize) return Error();
    return Error::New(fmt::format("it must be exactly {} bytes (AES-128)", kKeySize));
  }
};

// Each check reads the keys in force once.
LiveSettings<AuthConfig> config;

[[maybe_unused]] const bool kRegistered =
    (InstallPlugin({"Auth", ServicePlugin, config.Fields(), [] { ClearSignCache(); }, [] { return config.Draft(); },
                    [](const std::vector<std::string>&) {}, [] {}}),
     true);

}  // namespace

void ClearSignCache() {
  // The hooks are there whatever the keys: a reload may set a key that was
  // empty, and each check reads the keys in force. Signs are checked each time
  // they are presented; no record of the signs that passed is kept, since no
  // check would read it.
  AuthHooks.AddHook([](const std::string& sign) { return CheckSign(sign); });
  OnPublishHooks.AddHook([](Room& room) { onPublish(room); });
  PublishAuthHooks.AddHook([](const std::string& sign) { return CheckPublishSign(sign); });
  PlayerSignMakers.AddHook([] { return MakePlayerSign(); });
}

Error CheckSign(const std::string& sign) {
  auto keys = config.Get();
  if (!keys->GuardsPlayers()) return Error();
  return auth::CheckSign(sign, keys->Key, std::chrono::system_clock::now());
}

std::string MakePlayerSign() {
  auto keys = config.Get();
  if (!keys->GuardsPlayers()) return "";
  return MakeSign(keys->Key, std::chrono::system_clock::now()).value_or("");
}

Error CheckPublishSign(const std::string& sign) {
  auto keys = config.Get();
  if (keys->PublishKey.empty()) return Error();
  return auth::CheckSign(sign, keys->PublishKey, std::chrono::system_clock::now());
}

void onPublish(Room& room) {
  if (!config.Get()->GuardsPlayers()) return;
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
