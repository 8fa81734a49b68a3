#pragma once
// What a reload of the configuration file does with each plugin, decided from
// the settings in force and those of the new file.

#include <cstdint>
#include <string>
#include <vector>

#include "halvec/config.h"

namespace halvec {

struct ReloadPlan {
  enum class Action : std::uint8_t {
    Keep,    // nothing changed (or the plugin is off and stays off)
    Start,   // a section was added
    Stop,    // the section is gone
    Update,  // settings changed: the lists below say which
  };
  Action What = Action::Keep;
  std::vector<std::string> NextUse;  // put in force for the next connection or request
  std::vector<std::string> Rebind;   // listener addresses: the listener moves
  std::vector<std::string> Restart;  // read at start only: they wait for the next start
};

// running: the plugin runs now; configured: the new file has its section.
// inForce and next are the fields of the record in force and of the new one
// (the same names in the same order, as a record's Fields() gives them); next
// decides how each changed setting is put in force.
ReloadPlan PlanReload(bool running, bool configured, const std::vector<SettingField>& inForce,
                      const std::vector<SettingField>& next);

}  // namespace halvec
