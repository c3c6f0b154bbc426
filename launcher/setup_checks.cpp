// The pre-flight checks: administrator, Windows version, AC power and the
// first physical disk's model.

#include "common/format.h"
#include "launcher/setup_thread.h"
#include "qb/codepage.h"

namespace qb::launcher {

bool SetupThread::IsUserAdmin() {
  // S-1-5-32-544, the built-in Administrators group, against the calling
  // thread's effective token; a failed call counts as "not a member".
  bool member = false;
  if (platform_.system().CheckTokenMembership(BuiltinAdministratorsSid(), &member) !=
      kErrorSuccess) {
    return false;
  }
  return member;
}

bool SetupThread::CheckWindowsVersion() {
  // The call's result is not tested: a failed query leaves version 0.0.
  OsVersionInfo version;
  platform_.system().GetVersionEx(&version);
  PostDetail(FormatString(u"Current Windows version = %u.%u", version.majorVersion,
                          version.minorVersion));
  if (version.majorVersion < 5) return false;
  PostDetail(u"Windows 2000 or later was found");
  return true;
}

bool SetupThread::CheckPowerStatus() {
  // Only a line reported offline fails. A failed query leaves the status
  // unknown, which passes as an unknown line (255) does.
  SystemPowerStatus status;
  status.acLineStatus = kAcLineUnknown;
  platform_.system().GetSystemPowerStatus(&status);
  return status.acLineStatus != kAcLineOffline;
}

bool SetupThread::ConnectWmi(WmiConnection& connection) {
  Wmi& wmi = platform_.wmi();
  if (wmi.CoInitializeEx(kCoInitMultithreaded) < 0) return false;

  const HResult security = wmi.CoInitializeSecurity(
      /*authnServices=*/-1, kRpcCAuthnLevelDefault, kRpcCImpLevelImpersonate, kEoacNone);
  if (security < 0 && security != kRpcETooLate) {
    wmi.CoUninitialize();
    return false;
  }

  if (wmi.CreateLocator(&connection.locator) < 0) {
    wmi.CoUninitialize();
    return false;
  }

  if (connection.locator->ConnectServer(u"root\\CIMV2", &connection.services) < 0) {
    connection.locator.reset();
    wmi.CoUninitialize();
    return false;
  }

  if (connection.services->SetProxyBlanket(kRpcCAuthnWinNt, kRpcCAuthzNone,
                                           kRpcCAuthnLevelCall, kRpcCImpLevelImpersonate,
                                           kEoacNone) < 0) {
    connection.services.reset();
    connection.locator.reset();
    wmi.CoUninitialize();
    return false;
  }
  return true;
}

std::u16string SetupThread::QueryDriveModel(WmiConnection& connection) {
  static constexpr char16_t kEnumerating[] =
      u"An error occurred enumerating the WMI query results to get the drive model.";

  std::unique_ptr<WmiEnumerator> results;
  if (connection.services->ExecQuery(
          u"WQL", u"Select * from Win32_DiskDrive Where DeviceID = '\\\\\\\\.\\\\PhysicalDrive0'",
          kWbemFlagReturnImmediately, &results) != kSOk) {
    throw HDWMIException{u"An error occurred executing the WMI query to get the drive model."};
  }
  if (results->Reset() != kSOk) throw HDWMIException{kEnumerating};

  // No first physical drive: the enumerator answers "no more objects" (1).
  std::shared_ptr<WmiObject> drive;
  if (results->Next(kWbemInfinite, &drive) != kSOk || !drive) {
    throw HDWMIException{kEnumerating};
  }

  WmiValue value;
  const HResult got = drive->Get(u"Model", &value);
  std::u16string model;
  const HResult converted = got == kSOk ? WmiValueToText(value, &model) : got;
  if (got != kSOk || converted != kSOk) {
    throw HDWMIException{u"An error occurred getting the drive model from WMI."};
  }

  // Through the ANSI code page and back: characters it lacks do not
  // survive the trip.
  const unsigned codePage = platform_.system().GetAnsiCodePage();
  std::string narrow;
  std::u16string wide;
  if (Utf16ToMultiByte(codePage, model, narrow) && MultiByteToUtf16(codePage, narrow, wide)) {
    model = wide;
  }
  return model;
}

bool SetupThread::CheckDriveModel() {
  WmiConnection connection;
  if (!ConnectWmi(connection)) {
    ReportFailure(u"An error occurred while checking the hard drive model. "
                  u"An error occurred connecting to WMI to get the drive model.",
                  103, true);
    return false;
  }

  std::u16string model;
  try {
    model = QueryDriveModel(connection);
  } catch (const HDWMIException& failure) {
    ReportFailure(
        FormatString(u"An error occurred while checking the hard drive model. %s", failure.message),
        103, true);
    return false;
  }

  connection.services.reset();
  connection.locator.reset();
  platform_.wmi().CoUninitialize();

  if (model.size() > kDriveModelCompareLength) model.resize(kDriveModelCompareLength);
  for (std::u16string_view supported : kSupportedDriveModels) {
    if (model == supported) return true;
  }
  ReportFailure(FormatString(u"This hard disk model is not supported. Model = %s", model), 104,
                false);
  return false;
}

}  // namespace qb::launcher
