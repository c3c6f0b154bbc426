/*
 * Runs UninstallMain through RunWindowsProgram, whose result becomes the exit code.
 */
#include "qb/program.h"
#include "uninstaller/unins.h"

int main(int argc, char** argv) {
  return qb::RunWindowsProgram(argc, argv, &qb::uninstaller::UninstallMain);
}
