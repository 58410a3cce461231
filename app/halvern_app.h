#pragma once
// The application object: chooses the language file, runs the main window and
// ends the process when it closes.
class CHalvernApp {
 public:
  // Returns the process's exit status.
  int Run(int argc, char** argv);
};
