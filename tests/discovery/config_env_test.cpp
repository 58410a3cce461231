// Malformed settings in the environment are said through the diagnostics sink, like
// the rest of the core's lines, and never on the program's own output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/discovery_config_env.h"
#include "platform/diagnostics.h"

// Puts a bad value in four variables, reads the configuration once, then checks both the resulting
// settings and the exact warnings.
TEST(DiscoveryConfigEnv, MalformedValuesAreWarnedThroughTheSinkAndIgnored) {
  std::vector<std::string> lines;
  SetDiagWriter([&](DiagLevel level, std::string_view line) {
    EXPECT_EQ(level, DiagLevel::Warning);
    lines.emplace_back(line);
  });
  // The middle entry carries a raw escape byte, which the warning must show as the text \x1b.
  setenv("SORBECK_PROBE_TARGETS", "127.0.0.1:6555,nowhere\x1b[2J,127.0.0.2", 1);
  // One past the range is enough to be refused: a port ends at 65535.
  setenv("SORBECK_LISTEN_PORT", "70000", 1);
  setenv("SORBECK_CYCLE_MS", "soon", 1);
  setenv("SORBECK_AGE_LIMIT_S", "0", 1);
  testing::internal::CaptureStderr();
  const DiscoveryConfig c = DiscoveryConfigFromEnvironment();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The writer captures the local `lines` by reference, so it must not outlive this test.
  SetDiagWriter(nullptr);
  SetDiagStream(stdout);
  for (const char* v : {"SORBECK_PROBE_TARGETS", "SORBECK_LISTEN_PORT", "SORBECK_CYCLE_MS", "SORBECK_AGE_LIMIT_S"})
    unsetenv(v);

  ASSERT_EQ(c.probeTargets.size(), 2u);
  EXPECT_EQ(c.probeTargets[1].address, "127.0.0.2");
  EXPECT_EQ(c.listenPort, kListenPort);
  EXPECT_EQ(c.cyclePeriod, std::chrono::milliseconds(5000));
  EXPECT_EQ(c.ageLimitSeconds, 20);
  // Compares order as well as text, so reading the variables in another order fails here.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "SORBECK_PROBE_TARGETS: ignoring malformed entry \"nowhere\\x1b[2J\"\n",
                       "SORBECK_LISTEN_PORT: ignoring \"70000\"\n",
                       "SORBECK_CYCLE_MS: ignoring \"soon\"\n",
                       "SORBECK_AGE_LIMIT_S: ignoring \"0\"\n",
                   }));
}
