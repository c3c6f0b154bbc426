// The Application event log, through the calls that exist from Windows 2000
// on: RegisterEventSourceW, ReportEventW, DeregisterEventSource.
//
// A source need not be registered: for a name that has no key under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\ the event log
// service writes the event into the Application log all the same; the
// event viewer then shows its strings after a note that the description
// of the event id cannot be found, since there is no message file to look
// it up in. Any user may write to the Application log.
//
// Every call returns 0 or the Win32 error code; outputs are untouched on
// failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qb/handles.h"
#include "qb/win_values.h"

namespace qb {

// Event types of ReportEventW (wType).
constexpr std::uint16_t kEventlogSuccess = 0x0000;
constexpr std::uint16_t kEventlogErrorType = 0x0001;
constexpr std::uint16_t kEventlogWarningType = 0x0002;
constexpr std::uint16_t kEventlogInformationType = 0x0004;

// The longest insertion string ReportEventW takes, in characters.
constexpr std::size_t kEventStringMaxLength = 31839;

class EventLog {
 public:
  virtual ~EventLog() = default;

  // RegisterEventSourceW(NULL, source): a handle for reporting events
  // under that source name on this computer. Not a kernel handle: release
  // it with DeregisterEventSource. An empty name: kErrorInvalidParameter;
  // "Security", the system's own log: kErrorAccessDenied.
  virtual WinError RegisterEventSource(const std::u16string& source, Handle* eventSource) = 0;
  // ReportEventW(eventSource, type, category, eventId, no user SID,
  // strings, no binary data). A handle that RegisterEventSource did not
  // give, or one already released: kErrorInvalidHandle. A type other than
  // the documented ones or a string longer than the documented
  // kEventStringMaxLength fails; the documentation names no error, and the
  // simulated machine answers kErrorInvalidParameter.
  // Left out under Wine (EventLogContract.BadRequestsAreRefused):
  //   Wine's ReportEventW only traces the event and accepts any handle,
  //   type and string.
  virtual WinError ReportEvent(Handle eventSource, std::uint16_t type, std::uint16_t category,
                               std::uint32_t eventId, const std::vector<std::u16string>& strings) = 0;
  // DeregisterEventSource.
  virtual WinError DeregisterEventSource(Handle eventSource) = 0;
};

}  // namespace qb
