// Message boxes and console windows.
//
// On the simulated machine every box is written to the machine's transcript
// (text, caption, style, answer) and answered from the machine's script of
// answers; with the script used up a box gets its default button.
#pragma once

#include <cstdint>
#include <string>

#include "qb/win_values.h"

namespace qb {

class Ui {
 public:
  virtual ~Ui() = default;

  // MessageBoxW(NULL, text, caption, style): the button pressed, kIdOk,
  // kIdCancel, kIdYes, kIdNo, ...; 0 when the box could not be shown.
  virtual int MessageBox(const std::u16string& text,
                         const std::u16string& caption,
                         std::uint32_t style) = 0;

  // AllocConsole: gives the process a console window. kErrorAccessDenied
  // when it already has one.
  virtual WinError AllocConsole() = 0;
  // FreeConsole. kErrorInvalidParameter when the process has none.
  // Left out under Wine (UiContract.ConsoleWindows): Wine answers success
  //   in a process that has no console.
  virtual WinError FreeConsole() = 0;
};

}  // namespace qb
