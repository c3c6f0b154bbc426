/*
 * Passes the command line and SetupMain to RunWindowsProgram, returning its result.
 */
#include "installer/frame.h"
#include "qb/program.h"

int main(int argc, char** argv) {
  return qb::RunWindowsProgram(argc, argv, &qb::installer::SetupMain);
}
