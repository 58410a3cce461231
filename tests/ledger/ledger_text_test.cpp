// The ledger's words and texts: version order, URIs without passwords, where a
// station's ledger lives, and the hash of a UID file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "ledger/ledger.h"

using namespace ledger;

TEST(LedgerText, VersionsCompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"V5.10.0", "V5.9.9", 1},
      {"v5.9", "V5.9", 0},
      {"5.2.1", "5.2.1.1", -1},
      {"V5.02", "V5.2", 0},
      {"V2.0.0.20230101", "V2.0.0.20221231", 1},
      {"", "V1", -1},
      {"1.0a", "1.0b", -1},
      {"V10", "V9", 1},
      {"99999999999999999999", "100000000000000000000", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CompareVersions(c.a, c.b)) << c.a << " vs " << c.b;
    EXPECT_EQ(-c.expected, CompareVersions(c.b, c.a)) << c.b << " vs " << c.a;
  }
}

TEST(LedgerText, UrisNeverShowAPassword) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://line:s3cret@db.factory/ledger", "postgresql://line:***@db.factory/ledger"},
      {"postgresql://line@db/ledger?password=s3cret&sslmode=require",
       "postgresql://line@db/ledger?password=***&sslmode=require"},
      {"postgres://a:b:c@h:5432/d?connect_timeout=3&PASSWORD=x",
       "postgres://a:***@h:5432/d?connect_timeout=3&password=***"},
      {"postgresql:///ledger?host=/tmp/s", "postgresql:///ledger?host=/tmp/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, RedactUri(c.uri));
}

TEST(LedgerText, TargetFromFlagEnvironmentOrPool) {
  unsetenv("SORBECK_LEDGER");
  EXPECT_EQ("/pool/ledger.sqlite", ResolveTarget("", "/pool").where);
  EXPECT_EQ("/pool/ledger-spool.sqlite", ResolveTarget("postgresql://db/l", "/pool").spool);
  setenv("SORBECK_LEDGER", "/elsewhere.sqlite", 1);
  EXPECT_EQ("/elsewhere.sqlite", ResolveTarget("", "/pool").where);
  EXPECT_EQ("postgresql://db/l", ResolveTarget("postgresql://db/l", "/pool").where);
  unsetenv("SORBECK_LEDGER");
  EXPECT_TRUE(IsServerUri("PostgreSQL://db/l"));
  EXPECT_FALSE(IsServerUri("postgresql.sqlite"));
}

TEST(LedgerText, WordsRoundTrip) {
  for (Operation op : {Operation::SetUid, Operation::Upgrade, Operation::SyncTime, Operation::Reboot,
                       Operation::Restore, Operation::Encode, Operation::Osd, Operation::Sound})
    EXPECT_EQ(op, ParseOperation(OperationText(op)));
  for (Result r : {Result::Ok, Result::Failed, Result::Refused, Result::Cancelled, Result::Unknown})
    EXPECT_EQ(r, ParseResult(ResultText(r)));
  EXPECT_FALSE(ParseOperation("sd-card"));
}

TEST(LedgerText, Sha256OfKnownText) {
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Sha256Hex("abc"));
}

// What stands for a ledger that could not be opened refuses every record with the
// reason it could not be opened, so no change is made unrecorded.
TEST(LedgerText, AnUnavailableLedgerRefusesEveryRecord) {
  const Error why{ErrorKind::NotAFile, "/pool/ledger.sqlite is not a plain file"};
  const std::unique_ptr<Ledger> none = Unavailable(why);
  const Written intent = none->RecordIntent({});
  EXPECT_FALSE(intent.ok());
  EXPECT_EQ(why.kind, intent.error.kind);
  EXPECT_EQ(why.message, intent.error.message);
  EXPECT_FALSE(none->RecordOutcome("0123", {}).ok());
  EXPECT_EQ(why.message, none->History({}).error.message);
  EXPECT_EQ(why.message, none->UnconfirmedUids().error.message);
  EXPECT_EQ(why.message, none->FirmwareBelow("V1").error.message);
  EXPECT_EQ(State::Mode::Unavailable, none->CurrentState().mode);
  EXPECT_EQ(why.message, none->CurrentState().problem);
}
