/*
 * Checks a CUPS queue, sends files to it and finds earlier jobs by title. Failures are returned as
 * text in the result's error field, mostly built by LastError from libcups' last message, so it
 * must be called before another CUPS request replaces that.
 */
#include "platform/print_queue.h"

#include <cups/cups.h>

#include <cstring>

namespace {

std::string LastError(const char* what) {
  const char* text = cupsLastErrorString();
  return std::string(what) + (text && *text ? std::string(": ") + text : std::string());
}

}  // namespace

PrintQueueCheck CheckPrintQueue(const std::string& queue) {
  PrintQueueCheck check;
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
  if (!dest) {
    // A missing queue gets its own wording; other failures, such as an unreachable server, carry
    // the CUPS text.
    check.error = cupsLastError() == IPP_STATUS_OK || cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND
                      ? "no print queue " + queue + " on the CUPS server"
                      : LastError(("print queue " + queue).c_str());
    return check;
  }
  const char* accepting = cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
  // Only an explicit "false" refuses; a queue that does not report the option counts as accepting.
  check.ok = !accepting || std::strcmp(accepting, "false") != 0;
  if (!check.ok) check.error = "print queue " + queue + " does not accept jobs";
  cupsFreeDests(1, dest);
  return check;
}

PrintResult PrintFile(const std::string& queue, const std::string& path, const std::string& title) {
  PrintResult result;
  result.job = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), path.c_str(), title.c_str(), 0, nullptr);
  if (result.job <= 0) {
    result.job = 0;
    result.error = LastError("not printed");
  }
  return result;
}

JobLookup FindPrintJob(const std::string& queue, const std::string& title) {
  JobLookup found;
  cups_job_t* jobs = nullptr;
  // The 0 asks for the jobs of all users.
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  if (count < 0) {
    found.error = LastError("the print jobs cannot be listed");
    return found;
  }
  // The highest id is taken as the newest job.
  for (int i = 0; i < count; ++i)
    if (jobs[i].title && title == jobs[i].title && jobs[i].id > found.job) found.job = jobs[i].id;
  cupsFreeJobs(count, jobs);
  return found;
}
