#pragma once
// Exchange tests against peers that stall: the time-outs are shortened to a second
// through the shared settings for each test and restored after it.
#include <gtest/gtest.h>

#include "command/exchange.h"

class ShortTimeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentExchangeSettings();
    CurrentExchangeSettings().sendTimeoutSeconds = 1;
    CurrentExchangeSettings().receiveTimeoutSeconds = 1;
  }
  void TearDown() override { CurrentExchangeSettings() = saved_; }

 private:
  ExchangeSettings saved_;
};
