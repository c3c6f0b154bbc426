// The launcher's failure value, thrown and caught by value inside a step of
// the worker; the step boundary turns it into a posted failure record.
#pragma once

#include <cstdint>
#include <string>

namespace qb::launcher {

struct SetupException {
  // The text shown to the user.
  std::u16string message;
  // Becomes the dialog's failure code and finally the process exit code.
  std::int32_t code = 0;
  // True: the dialog shows "An error occurred..." with the message beneath
  // it; false: the message itself is the headline.
  bool detail = false;
};

}  // namespace qb::launcher
