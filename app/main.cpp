/*
 * Passes the command line to CHalvernApp and returns its exit status.
 */
#include "app/halvern_app.h"

int main(int argc, char** argv) {
  CHalvernApp app;
  return app.Run(argc, argv);
}
