#pragma once
// Start-up and the plugin registry.

#include <map>
#include <string>

#include "halvec/config.h"
#include "halvec/error.h"

namespace halvec {

// Logs "install plugin %s" and records opt under its name (a later one replaces
// an earlier one). Called by each plugin while the program initialises.
void InstallPlugin(PluginConfig opt);

// The registry (read by Run and by tests).
std::map<std::string, PluginConfig>& Plugins();

// The bytes of the configuration file exactly as read.
const std::string& ConfigRaw();

// Reads configFile, starts the summary task, decodes the file and starts every
// configured plugin. Returns the read or parse error, else the settings error of
// the last plugin section decoded if that failed.
Error Run(const std::string& configFile);

}  // namespace halvec
