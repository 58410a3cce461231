/*
 * Parses probe targets from arguments and then files into one list, and copies its spans to the
 * configuration at the end.
 */
#include "ctl/probe_options.h"

#include "discovery/probe_list.h"

std::string AddProbeTargets(DiscoveryConfig& config, const std::vector<std::string>& targets,
                            const std::vector<std::string>& files) {
  ProbeList list;
  for (const std::string& t : targets)
    if (ProbeListError e = list.Add(t)) return "--probe: " + DescribeProbeListError(e);
  for (const std::string& f : files)
    if (ProbeListError e = list.AddFile(f)) {
      // A line's error names its file; a file's own error already does.
      return "--probe-file: " + (e.line > 0 ? f + ": " : std::string()) + DescribeProbeListError(e);
    }
  // Appends, so targets already in the configuration stay in front. An early return above skips
  // this step.
  config.unicastTargets.insert(config.unicastTargets.end(), list.Spans().begin(), list.Spans().end());
  return {};
}
