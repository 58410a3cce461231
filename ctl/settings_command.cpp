// sorbeckctl settings: the settings in force for this bench, and where each came from.
#include <cstdio>

#include "ctl/commands.h"
#include "ctl/report.h"
#include "platform/config_file.h"

void AddSettingsOptions(CLI::App* sub, Context& c) {
  AddOutputOptions(sub, &c.o);
  AddLedgerOptions(sub, &c.o);
  AddPoolOption(sub, &c.o, "the UID pool's folder");
  sub->add_option("--print", c.o.labelQueue, "the label queue")->type_name("QUEUE");
}

int RunSettingsCommand(Context& c) {
  const ops::Settings s = CommandSettings(c.o);
  RowReport report;
  report.command = "settings";
  report.listName = "settings";
  report.columns = {"name", "value", "from"};
  report.tableHeads = {"SETTING", "VALUE", "FROM"};
  report.tableColumns = {0, 1, 2};
  const ops::Setting spool{s.server.value.empty() ? "" : s.Spool(), "beside the ledger"};
  for (const auto& [name, setting] : {std::pair<const char*, const ops::Setting*>{"ledger", &s.ledger},
                                      {"server", &s.server},
                                      {"spool", &spool},
                                      {"pool", &s.pool},
                                      {"label-queue", &s.labelQueue},
                                      {"station", &s.station}})
    report.rows.push_back({name, ledger::RedactUri(setting->value), setting->value.empty() ? "-" : setting->from});
  for (const std::string& place : ConfigFilePlaces()) {
    bool read = false;
    for (const std::string& f : s.files) read |= f == place;
    report.rows.push_back({"settings-file", place, read ? "read" : "not there"});
  }
  const OutputFormat format = c.o.json ? OutputFormat::Json : c.o.csv ? OutputFormat::Csv : OutputFormat::Table;
  std::fputs(FormatRows(report, format).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
