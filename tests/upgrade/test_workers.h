#pragma once
// The workers the transfers under test borrow: a job engine, as in the program.
#include "operations/job_engine.h"

inline ops::Engine& TestWorkers() {
  static ops::Engine workers(0);
  return workers;
}
