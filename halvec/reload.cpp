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
    // An empty address is a role that is off (an origin's listener): only a
    // listener that is there and stays there can move; turning the role on
    // or off takes a restart.
    auto* addr = std::get_if<std::string*>(&field.Target);
    auto* oldAddr = old ? std::get_if<std::string*>(&old->Target) : nullptr;
    const bool roleChange =
        field.Reload == SettingReload::Rebind && addr && oldAddr && ((*addr)->empty() || (*oldAddr)->empty());
    switch (roleChange ? SettingReload::Restart : field.Reload) {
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
