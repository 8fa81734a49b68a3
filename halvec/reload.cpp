#include "halvec/reload.h"

namespace halvec {

ReloadPlan PlanReload(bool running, bool configured, const std::vector<SettingField>& inForce,
                      const std::vector<SettingField>& next) {
  ReloadPlan plan;
  if (!running) {
    if (configured) plan.What = ReloadPlan::Action::Start;
    return plan;
  }
  if (!configured) {
    plan.What = ReloadPlan::Action::Stop;
    return plan;
  }
  for (const auto& field : next) {
    const SettingField* old = nullptr;
    for (const auto& f : inForce) {
      if (f.Name == field.Name) old = &f;
    }
    if (old && SameValue(*old, field)) continue;
    std::string name(field.Name);
    switch (field.Reload) {
      case SettingReload::NextUse:
        plan.NextUse.push_back(std::move(name));
        break;
      case SettingReload::Rebind:
        plan.Rebind.push_back(std::move(name));
        break;
      case SettingReload::Restart:
        plan.Restart.push_back(std::move(name));
        break;
    }
  }
  if (!plan.NextUse.empty() || !plan.Rebind.empty() || !plan.Restart.empty()) plan.What = ReloadPlan::Action::Update;
  return plan;
}

}  // namespace halvec
