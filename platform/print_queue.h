#pragma once
// Printing through CUPS (libcups): a file to a named queue, and the question whether a
// job of a given title is on that queue already, so that a program that was stopped
// while printing can tell a label printed from one never sent. The server is libcups'
// own choice: CUPS_SERVER, ~/.cups/client.conf, /etc/cups/client.conf, else the local
// scheduler. Headless; the calls block for as long as the server takes to answer.
#include <string>

struct PrintQueueCheck {
  bool ok = false;
  std::string error;  // why the queue cannot be used, for people
};

// Whether `queue` is known to the server and accepts jobs.
PrintQueueCheck CheckPrintQueue(const std::string& queue);

struct PrintResult {
  int job = 0;        // the job's id when it was taken
  std::string error;  // why not, when job is 0
  bool ok() const { return job > 0; }
};

// Sends `path` as one job titled `title`; its format is left to the server to tell.
PrintResult PrintFile(const std::string& queue, const std::string& path, const std::string& title);

struct JobLookup {
  int job = 0;        // the newest job of that title, any state (pending, printed, cancelled); 0 none
  std::string error;  // the jobs could not be listed: nothing is known
};

JobLookup FindPrintJob(const std::string& queue, const std::string& title);
