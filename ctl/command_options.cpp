// The options of each subcommand beyond the ones they share (run_options.h).
#include "ctl/commands.h"

void AddPtzOptions(CLI::App* sub, Context& c) {
  sub->add_option("word", c.ptzWord, "left, right, up, down, leftup, leftdown, rightup, rightdown or test")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>(kPtzWords, kPtzWords + kPtzWordCount)));
  AddDeviceOptions(sub, &c.o);  // the word comes before the targets
}

void AddSetUidOptions(CLI::App* sub, Context& c) {
  AddDeviceOptions(sub, &c.o);
  AddPoolOption(sub, &c.o, kPoolHelp);
  sub->add_flag("-y,--yes", c.o.yes, "give the files out without asking");
  sub->add_flag("--decide-without-server", c.o.localDecisions,
                "while the ledger's server cannot be reached, decide from this PC's own records alone whether a "
                "UID went to another device (by default nothing is sent until the server answers)");
}

void AddUpgradeOptions(CLI::App* sub, Context& c) {
  UpgradeOptions& u = c.upgrade;
  sub->add_option("--package", u.package, "the package file")->required();
  sub->add_option("targets", c.o.targets, "IPv4 addresses or MAC keys (aa:bb:cc:dd:ee:ff) of the devices");
  sub->add_flag("-a,--all", c.o.all, "every device that a discovery run finds");
  sub->add_option("-j,--jobs", u.jobs, "devices served at once (default: all)")->check(CLI::Range(0, 100000));
  sub->add_option("--timeout", c.o.timeout, "seconds a device may take for each reply (default 10)")
      ->check(CLI::Range(1, 600));
  sub->add_option("--connect-timeout", u.connectTimeout, "seconds to connect (default 5)")->check(CLI::Range(1, 600));
  sub->add_option("--end-timeout", u.endTimeout,
                  "seconds a device may take to answer the end request, flash writing included (default 120)")
      ->check(CLI::Range(1, 3600));
  sub->add_flag("--verify", u.verify, "then wait until each device answers discovery with the package's version");
  sub->add_option("--verify-timeout", u.verifyTimeout, "seconds to wait for that (default 60)")
      ->check(CLI::Range(0.1, 3600.0));
  AddOutputOptions(sub, &c.o);
  AddDiscoveryOptions(sub, &c.o, "--discover-time");
  AddLedgerOptions(sub, &c.o);
}

void AddEncodeOptions(CLI::App* sub, Context& c) {
  EncodeOptions& e = c.encode;
  AddDeviceOptions(sub, &c.o);
  sub->add_option("--channel", e.channel, "channel, from 1 (default 1)");
  sub->add_option("--main-resolution", e.mainResolution, ChoiceHelp(MainResolutionChoices(), true) + " (default 720p)");
  sub->add_option("--main-fps", e.mainFps, "1 to 25 or full (default full)");
  sub->add_option("--main-bitrate-type", e.mainBitrateType, "cbr or vbr (default cbr)");
  sub->add_option("--main-bitrate", e.mainBitrate, "Kbps, a whole number from 0 to 2147483647 (default 2048)");
  sub->add_option("--main-quality", e.mainQuality,
                  ChoiceHelp(QualityChoices(), true) +
                      "; matters only with --main-bitrate-type vbr, the constant rate has no quality (default "
                      "highest)");
  sub->add_option("--main-codec", e.mainCodec, "h264 or h265 (default h264)");
  sub->add_option("--sub-resolution", e.subResolution, ChoiceHelp(SubResolutionChoices(), true) + " (default cif)");
  sub->add_option("--sub-fps", e.subFps, "1 to 25 or full (default full)");
  sub->add_option("--sub-bitrate", e.subBitrate, "Kbps, a whole number from 0 to 2147483647 (default 256)");
  sub->add_option("--sub-codec", e.subCodec, "h264 or h265 (default h264)");
}

void AddOsdOptions(CLI::App* sub, Context& c) {
  OsdOptions& osd = c.osd;
  AddDeviceOptions(sub, &c.o);
  for (int n = 1; n <= 6; ++n) {
    const std::string textHelp = "text of overlay " + std::to_string(n) + ", up to 21 characters; shows it" +
                                 (n == 1 ? " (default CH01, shown)" : "");
    sub->add_option("--text" + std::to_string(n), osd.text[n - 1], textHelp)->each([&osd, n](const std::string&) {
      osd.textGiven[n - 1] = true;
    });
    sub->add_option("--pos" + std::to_string(n), osd.position[n - 1],
                    "topleft, topright, bottomright, bottomleft, center or X,Y on 704x576 (default topleft)");
  }
  sub->add_option("--hide", osd.hide, "overlay numbers (1 to 6) not to show (repeatable)");
  sub->add_flag("--no-time", osd.noTime, "do not show the time overlay");
  sub->add_option("--time-pos", osd.timePosition,
                  "position of the time overlay: topleft, topright, bottomright, bottomleft, center or X,Y on "
                  "704x576 (default topright)");
  sub->add_option("--time-format", osd.timeFormat,
                  ChoiceHelp(TimeFormatChoices(), true) +
                      " (default YYYYMMDDWhhmmss): checked but never sent, since the devices' OSD command has no "
                      "place for it; they show the time in a format of their own");
}

void AddLedgerQueryOptions(CLI::App* sub, Context& c) {
  LedgerQuery& q = c.ledger;
  // The history's filters; the two questions below take none of them.
  CLI::Option* const filters[] = {
      sub->add_option("--mac", q.mac, "one device's history"),
      sub->add_option("--since", q.since,
                      "from this time on: YYYY-MM-DD[THH:MM[:SS]][Z] (UTC), or a span back such as 30m, 12h, 7d"),
      sub->add_option("--operation", q.operation, ops::RecordedWords()),
      sub->add_option("--outcome", q.outcome,
                      "ok, failed, refused, cancelled, or unknown (begun, but nobody saw how it ended)"),
      sub->add_option("--limit", q.limit,
                      "the newest this many (default: every one; a table shows the newest 1000 and says how many "
                      "more there are)")
          ->check(CLI::Range(1, 100000000)),
  };
  auto* below = sub->add_option(
      "--firmware-below", q.firmwareBelow,
      "devices whose last reported firmware is older than VERSION: the version each device gave when a change to it "
      "began, or verified after an upgrade (a device never changed is not known)");
  below->type_name("VERSION");
  auto* unconfirmed =
      sub->add_flag("--unconfirmed-uids", q.unconfirmedUids, "UID files given out with no device confirming them");
  below->excludes(unconfirmed);
  for (CLI::Option* filter : filters) {
    below->excludes(filter);
    unconfirmed->excludes(filter);
  }
  AddOutputOptions(sub, &c.o);
  AddLedgerOptions(sub, &c.o);
  AddPoolOption(sub, &c.o, "the UID pool whose folder holds the ledger by default");
}

void AddQrOptions(CLI::App* sub, Context& c) {
  sub->add_option("subject", c.qr.subject, "the text, or TARGET: an IPv4 address or MAC key")->required();
  sub->add_flag("--text", c.qr.literal, "encode the subject as text even when it reads as an address");
  sub->add_option("--bmp", c.qr.bmpPath, "save the symbol as a 24-bit BMP file, as the UID window does")
      ->type_name("FILE");
  sub->add_option("--png", c.qr.pngPath, "save the symbol as a PNG file")->type_name("FILE");
  sub->add_flag("-v,--verbose", c.o.verbose, "show the core's diagnostic lines on standard error");
  AddDiscoveryOptions(sub, &c.o, "--discover-time");
}
