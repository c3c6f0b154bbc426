// The diagnostic trace of the disk-layout code: progress lines on standard
// output, switched on once by the contiguity step and never off again.
// Nothing reads them; they are there for whoever runs the installer from a
// console with its output redirected.
#pragma once

#include <string>
#include <string_view>

#include "common/format.h"

namespace qb::disklayout {

bool TraceEnabled();
void EnableTrace();

// Writes the text as it stands when the trace is on.
void TraceText(std::string_view text);

// printf-style, with the Windows runtime's conversions (%I64u, %lu, ...).
template <typename... Args>
void Trace(std::string_view pattern, const Args&... args) {
  if (TraceEnabled()) TraceText(FormatString(pattern, args...));
}

// Tests switch the trace off again between cases and collect it instead of
// letting it reach standard output; a null sink restores standard output.
void SetTraceEnabledForTesting(bool enabled);
void SetTraceSinkForTesting(std::string* sink);

}  // namespace qb::disklayout
