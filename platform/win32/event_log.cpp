/*
 * Writes entries to the Windows event log through a handle that the caller keeps.
 * RegisterEventSource opens the handle, ReportEvent uses it for each entry, and
 * DeregisterEventSource ends its use. Nothing is stored between calls, and each method answers 0
 * or a Windows error code.
 */
#include "ports.h"

namespace qb::win32 {

WinError Win32EventLog::RegisterEventSource(const std::u16string& source, Handle* eventSource) {
  // A null or empty name would be the computer's default source; the port
  // asks for a named one.
  if (source.empty()) return ERROR_INVALID_PARAMETER;
  HANDLE opened = ::RegisterEventSourceW(/*lpUNCServerName=*/nullptr, W(source));
  if (opened == nullptr) return ::GetLastError();
  *eventSource = FromH(opened);
  return 0;
}

WinError Win32EventLog::ReportEvent(Handle eventSource, std::uint16_t type, std::uint16_t category,
                                    std::uint32_t eventId,
                                    const std::vector<std::u16string>& strings) {
  // Windows takes the count as a 16-bit WORD, so 65,536 strings would be cut to a count of 0.
  if (strings.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
  std::vector<LPCWSTR> pointers;
  pointers.reserve(strings.size());
  // The pointers borrow the text of strings, which stays alive until the call returns.
  for (const auto& s : strings) pointers.push_back(W(s));
  return LastErrorUnless(::ReportEventW(H(eventSource), type, category, eventId,
                                        /*lpUserSid=*/nullptr, static_cast<WORD>(strings.size()),
                                        /*dwDataSize=*/0,
                                        pointers.empty() ? nullptr : pointers.data(),
                                        /*lpRawData=*/nullptr));
}

WinError Win32EventLog::DeregisterEventSource(Handle eventSource) {
  return LastErrorUnless(::DeregisterEventSource(H(eventSource)));
}

}  // namespace qb::win32
