// Open work read back from what a device reports now: which intents settle, how, and
// which stay open.
#include <gtest/gtest.h>

#include "operations/settle.h"

namespace {

using ledger::Result;
using ops::Operation;

// An intent whose outcome is still unknown. Its digest matches package in the test below but not
// other; V5.0.0 and SBKA-before are what an unchanged device would still report.
ledger::Entry Open(Operation op) {
  ledger::Entry e;
  e.intent.operation = op;
  e.intent.firmwareBefore = "V5.0.0";
  e.intent.packageSha256 = "sha-of-the-package";
  e.intent.uid = op == Operation::SetUid ? "SBKA-before" : "";
  e.outcome.result = Result::Unknown;
  return e;
}

TEST(Settle, OpenWorkIsReadBackFromWhatTheDeviceReports) {
  ops::Package package;
  package.version = "V9.9.9";
  package.sha256 = "sha-of-the-package";
  // Same version as package, so only the digest tells them apart: V9.9.9 on the device then does
  // not settle the entry.
  ops::Package other;
  other.version = package.version;
  other.sha256 = "another";
  // With no UID recorded from before, a reported one cannot be told as new or old.
  ledger::Entry noBefore = Open(Operation::SetUid);
  noBefore.intent.uid.clear();
  struct Case {
    const char* name;
    ledger::Entry open;
    ops::ReadBack now;
    std::optional<Result> result;  // none: stays open
    std::string cause;
  };
  // With the matching package at hand the reported version decides: V9.9.9 is Ok, V5.0.0 equals
  // firmwareBefore and is Failed as unchanged, V6.0.0 is neither and is Failed with both versions
  // named. The clock case stays open although a package is given.
  const Case cases[] = {
      {"upgraded",
       Open(Operation::Upgrade),
       {"V9.9.9", 17, "", &package},
       Result::Ok,
       "settled at start: the device reports V9.9.9"},
      {"verified",
       Open(Operation::Verify),
       {"V9.9.9", 17, "", &package},
       Result::Ok,
       "settled at start: the device reports V9.9.9"},
      {"old",
       Open(Operation::Upgrade),
       {"V5.0.0", 17, "", &package},
       Result::Failed,
       "settled at start: the device still reports V5.0.0"},
      {"another version",
       Open(Operation::Upgrade),
       {"V6.0.0", 17, "", &package},
       Result::Failed,
       "settled at start: the device reports V6.0.0, not V9.9.9"},
      {"another package", Open(Operation::Upgrade), {"V9.9.9", 17, "", &other}, std::nullopt, ""},
      {"no package", Open(Operation::Verify), {"V9.9.9", 17, "", nullptr}, std::nullopt, ""},
      {"uid arrived",
       Open(Operation::SetUid),
       {"V5.0.0", 17, "SBKU-new", nullptr},
       Result::Ok,
       "settled at start: the device reports UID SBKU-new"},
      {"uid did not",
       Open(Operation::SetUid),
       {"V5.0.0", 17, "SBKA-before", nullptr},
       Result::Failed,
       "settled at start: the device still reports the UID it had before (SBKA-before)"},
      {"no uid",
       Open(Operation::SetUid),
       {"V5.0.0", 17, "", nullptr},
       Result::Failed,
       "settled at start: the device reports no UID"},
      {"uid before unknown", noBefore, {"V5.0.0", 17, "SBKU-new", nullptr}, std::nullopt, ""},
      {"clock", Open(Operation::SyncTime), {"V5.0.0", 17, "", &package}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::optional<ledger::Outcome> outcome = ops::ReadBackOutcome(c.open, c.now, &why);
    // Ends the test on a mismatch, since the checks below dereference both optionals.
    ASSERT_EQ(outcome.has_value(), c.result.has_value()) << c.name;
    if (!outcome) {
      // An entry left open must come with a reason.
      EXPECT_FALSE(why.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(outcome->result, *c.result) << c.name;
    EXPECT_EQ(outcome->cause, c.cause) << c.name;
    // Only a settled Verify carries the firmware found afterwards; an Upgrade leaves it empty even
    // when Ok.
    EXPECT_EQ(outcome->firmwareAfter, std::string(c.open.intent.operation == Operation::Verify ? "V9.9.9" : ""))
        << c.name;
  }
}

}  // namespace
