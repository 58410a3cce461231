#pragma once
// --probe and --probe-file: addresses probed by unicast besides the broadcast, read
// by the parser the window uses too (discovery/probe_list.h).
#include <string>
#include <vector>

#include "discovery/discovery_config.h"

// Adds every target and every file's targets to `config`; on the first bad one
// returns what is wrong, in one line, and leaves `config` unchanged.
std::string AddProbeTargets(DiscoveryConfig& config, const std::vector<std::string>& targets,
                            const std::vector<std::string>& files);
