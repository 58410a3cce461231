// Camera logins kept for the run, and in the desktop's secret store when asked: the
// real Secret Service (gnome-keyring on a private bus, run-with-keyring.sh) where the
// test is run with one, memory only where none runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "liveview/login_store.h"

namespace {

const StreamLogin kLogin{"admin", "p@ss:w/rd %41 \xe5\xaf\x86\xe7\xa0\x81"};

TEST(LoginStore, WithoutASecretStoreALoginLastsTheRun) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string kept = bus ? bus : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(LoginStore::SecretStoreRuns());
  LoginStore run;
  EXPECT_FALSE(run.Keep("02:5b:20:00:00:01", kLogin, true));  // asked to remember: nowhere to
  const auto found = run.Find("02:5b:20:00:00:01");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, kLogin.user);
  EXPECT_EQ(found->password, kLogin.password);
  EXPECT_FALSE(LoginStore().Find("02:5b:20:00:00:01"));  // the next run has none
  if (!kept.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
}

TEST(LoginStore, RememberedInTheSecretStoreForTheNextRun) {
  if (!LoginStore::SecretStoreRuns()) GTEST_SKIP() << "no Secret Service (run through run-with-keyring.sh)";
  LoginStore run;
  EXPECT_TRUE(run.Keep("02:5b:20:00:00:02", kLogin, true));
  EXPECT_FALSE(run.Keep("02:5b:20:00:00:03", {"viewer", "other"}, false));  // not asked: the run only
  LoginStore next;
  const auto found = next.Find("02:5b:20:00:00:02");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, kLogin.user);
  EXPECT_EQ(found->password, kLogin.password);
  EXPECT_FALSE(next.Find("02:5b:20:00:00:03"));
  EXPECT_FALSE(next.Find("02:5b:20:00:00:04"));
  // Kept again, the new login replaces the old one.
  EXPECT_TRUE(run.Keep("02:5b:20:00:00:02", {"admin", "new"}, true));
  EXPECT_EQ(LoginStore().Find("02:5b:20:00:00:02")->password, "new");
}

}  // namespace
