/*
 * Pins the form of a log line: a timestamp of fixed width, the formatted message, then a carriage
 * return and line feed.
 */
#include "core/operation_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(OperationLog, TwoAppendsGiveTwoTimestampedLines) {
  OperationLog log;
  log.Append("SendCmmdPacket begin:%d ,cmdJson:%p\n", 501, static_cast<void*>(nullptr));
  log.Append("second");
  const std::wstring& t = log.Text();
  size_t first = t.find(L"\r\n");
  ASSERT_NE(first, std::wstring::npos);
  std::wstring line2 = t.substr(first + 2);
  // Each line starts with "dd Mon yy HH:MM:SS - ".
  for (const std::wstring& line : {t, line2}) {
    // The date and time take 18 characters and the separator 3, so the message starts at index 21.
    ASSERT_GE(line.size(), 21u);
    EXPECT_EQ(line.substr(18, 3), L" - ");
  }
  EXPECT_NE(t.find(L"begin:501 ,cmdJson:"), std::wstring::npos);
  EXPECT_NE(t.find(L"\n\r\n"), std::wstring::npos);  // the format's own \n, then the line end
  EXPECT_EQ(line2.substr(21), L"second\r\n");
}

TEST(OperationLog, TimePartUsesEnglishMonths) {
  // Fixes the time zone, so the expected text does not depend on the machine's setting.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2018-03-05 14:03:07 UTC
  EXPECT_EQ(OperationLogTimePart(1520258587), L"05 Mar 18 14:03:07 - ");
}

TEST(OperationLog, NonAsciiAndOversizeMessagesKeptWhole) {
  OperationLog log;
  log.Append("UploadThread %s 连接成功\n", "00:1a:2b:0c:0d:ff");
  EXPECT_NE(log.Text().find(L"连接成功"), std::wstring::npos);
  std::string big(5000, 'x');
  OperationLog log2;
  // The closing bar shows that the end of the long message was not cut off.
  log2.Append("%s|", big.c_str());
  EXPECT_NE(log2.Text().find(std::wstring(5000, L'x') + L"|\r\n"), std::wstring::npos);
}
