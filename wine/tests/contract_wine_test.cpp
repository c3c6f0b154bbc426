// The ports' contract suites run against the Win32 adapter under Wine, so
// the simulated adapter is checked against a second implementation. The
// suites run in the win32 build's qb_win32_contract_tests.exe on a fresh
// prefix. The cases that Wine (or this host) cannot pass are left out, and
// the reason for each sits beside the call in the port header:
//
//   // Left out under Wine (Suite.Case): the reason,
//   //   continued on lines indented further.
//
// Each one left out is printed with its reason; a case that is renamed or
// added runs, and a mark that names no case fails the test.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "wine_session.h"

namespace qb::wine {
namespace {

struct LeftOut {
  std::string header;  // qb/files.h
  std::string reason;
};

// The marks in the port headers, by case (Suite.Case).
std::map<std::string, LeftOut> LeftOutUnderWine(std::string* error) {
  std::map<std::string, LeftOut> marks;
  const std::regex mark(R"(^\s*// Left out under Wine \(([A-Za-z0-9_]+\.[A-Za-z0-9_]+)\):\s*(.*)$)");
  const std::regex more(R"(^\s*//\s{3,}(\S.*)$)");
  const fs::path folder = fs::path(QB_SOURCE_DIR) / "platform/include/qb";
  std::set<fs::path> headers;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".h") headers.insert(entry.path());
  }
  for (const auto& header : headers) {
    std::ifstream in(header);
    std::string line;
    std::string* reason = nullptr;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, mark)) {
        const std::string name = m[1];
        if (marks.count(name)) {
          *error += name + " is left out twice (" + marks[name].header + ", qb/" + header.filename().string() + ")\n";
        }
        marks[name] = LeftOut{"qb/" + header.filename().string(), m[2]};
        reason = &marks[name].reason;
      } else if (reason && std::regex_match(line, m, more)) {
        *reason += (reason->empty() ? "" : " ") + m[1].str();
      } else {
        reason = nullptr;
      }
    }
  }
  return marks;
}

// The cases a --gtest_list_tests run names, as Suite.Case (the contract's
// without their Adapters/ and /Win32).
std::set<std::string> ListedCases(const std::string& listing) {
  std::set<std::string> cases;
  std::string suite;
  std::istringstream lines(listing);
  std::string line;
  const std::regex suiteLine(R"(^(?:Adapters/)?([A-Za-z0-9_]+)\.\s*$)");
  const std::regex caseLine(R"(^  ([A-Za-z0-9_]+)(?:/Win32)?(?:\s.*)?$)");
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, suiteLine)) {
      suite = m[1];
    } else if (line.empty() || line[0] != ' ') {
      suite.clear();
    } else if (!suite.empty() && std::regex_match(line, m, caseLine)) {
      cases.insert(suite + "." + m[1].str());
    }
  }
  return cases;
}

TEST(ContractUnderWine, PortsOfTheWin32AdapterKeepTheContract) {
  const std::string missing = MissingForWine({"qb_win32_contract_tests.exe", "qb_win32_test_child.exe"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  auto session = WineSession::Start(&error);
  ASSERT_TRUE(session) << error;
  const fs::path folder = session->DriveC() / "qbtest";
  fs::create_directories(folder);
  for (const char* program : {"qb_win32_contract_tests.exe", "qb_win32_test_child.exe"}) {
    fs::copy_file(Win32Program(program), folder / program);
  }
  std::string marksError;
  const auto leftOut = LeftOutUnderWine(&marksError);
  EXPECT_EQ(marksError, "");
  RunResult listing = session->Run("C:\\qbtest", "qb_win32_contract_tests.exe --gtest_list_tests", 60);
  ASSERT_TRUE(listing.exitCodeSeen && listing.exitCode == 0) << listing.output;
  const std::set<std::string> cases = ListedCases(listing.output);
  ASSERT_FALSE(cases.empty()) << listing.output;
  std::string filter = "-";
  std::cout << "left out under Wine:\n";
  for (const auto& [name, left] : leftOut) {
    EXPECT_TRUE(cases.count(name)) << left.header << " leaves out " << name << ", which is no contract case";
    filter += (filter.size() > 1 ? ":" : "") + ("Adapters/" + name + "/Win32");
    std::cout << "  " << name << " (" << left.header << "): " << left.reason << "\n";
  }
  RunResult run = session->Run("C:\\qbtest", "qb_win32_contract_tests.exe --gtest_filter=" + filter, 280);
  ASSERT_FALSE(run.timedOut) << run.output;
  // A case skipped inside would make CTest take this whole test for
  // skipped; it is shown under another mark, and fails the count below.
  std::string shown = run.output;
  for (std::size_t at; (at = shown.find("[  SKIPPED ]")) != std::string::npos;) {
    shown.replace(at, 12, "[ skipped inside ]");
  }
  std::cout << shown;
  ASSERT_TRUE(run.exitCodeSeen) << run.output;
  EXPECT_EQ(run.exitCode, 0u) << "contract tests failed on the Win32 adapter under Wine";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex(R"(\[  PASSED  \] (\d+) test)"))) << run.output;
  EXPECT_EQ(std::stoul(m[1]), cases.size() - leftOut.size()) << "every case that is not left out passes";
  EXPECT_EQ(run.output.find("[  FAILED  ]"), std::string::npos);
}

}  // namespace
}  // namespace qb::wine
