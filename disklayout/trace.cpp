/*
 * Keeps one trace switch and one optional sink for the whole process; text is dropped while the
 * switch is off, otherwise appended to the sink or written to standard output.
 */
#include "disklayout/trace.h"

#include <cstdio>

namespace qb::disklayout {
namespace {

bool g_traceEnabled = false;
// Borrowed, so the string must outlive its use here.
std::string* g_traceSink = nullptr;

}  // namespace

bool TraceEnabled() { return g_traceEnabled; }

void EnableTrace() { g_traceEnabled = true; }

void TraceText(std::string_view text) {
  if (!g_traceEnabled) return;
  if (g_traceSink != nullptr) {
    g_traceSink->append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void SetTraceEnabledForTesting(bool enabled) { g_traceEnabled = enabled; }

void SetTraceSinkForTesting(std::string* sink) { g_traceSink = sink; }

}  // namespace qb::disklayout
