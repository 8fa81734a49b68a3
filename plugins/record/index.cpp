// The recording plugin "RecordFlv": its settings and its registration. The
// recorder is in flv.*, the replay in publisher.*, the replay on demand in
// on_demand.*, the API in routes.*.

#include <string>
#include <vector>

#include "halvec/config.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "plugins/record/disk.h"
#include "plugins/record/flv.h"
#include "plugins/record/on_demand.h"
#include "plugins/record/routes.h"

namespace halvec::record {

namespace {

// Path is required: without it recordings would go under "/" and the list
// would walk the whole file system.
struct RecordConfig {
  std::string Path;
  std::vector<SettingField> Fields() {
    return {{"Path", &Path, [this] { return checkPath(); }, SettingReload::NextUse}};
  }
  Error checkPath() const {
    if (Path.empty()) return Error::New("it needs the directory that recordings go to");
    return MakeRecordDirectory(Path);
  }
};

LiveSettings<RecordConfig> config;

void run() {
  SetRecordPath(config.Get()->Path);
  OnSubscribeHooks.AddHook(onSubscribe);
  StreamSourceHooks.AddHook(HasRecording);
  RegisterRoutes();
}

// Recordings under way keep their files; the next one, the list and replay
// use the new directory. Stopped, the plugin answers no more API requests and
// replays nothing; recordings under way go on to their end.
[[maybe_unused]] const bool registered =
    (InstallPlugin({"RecordFlv", kPlayerPlugin, config.Fields(), [] { run(); }, [] { return config.Draft(); },
                    [](const std::vector<std::string>&) { SetRecordPath(config.Get()->Path); },
                    [] { RemoveRoutes(); }}),
     true);

}  // namespace

}  // namespace halvec::record
