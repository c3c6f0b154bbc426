// Contract of the EventLog port: a source is registered, reports and is
// released; bad requests are refused with Windows' errors.

#include "port_fixtures.h"

namespace qb::test {
namespace {

class EventLogContract : public PortTest {
 protected:
  EventLog& E() { return P().eventLog(); }
};

TEST_P(EventLogContract, ASourceReportsEventsOfEachType) {
  Machine();
  Handle source;
  // The source is registered nowhere: the Application log takes its events.
  QB_ASSERT_OK(E().RegisterEventSource(u"QB Contract", &source));
  QB_EXPECT_OK(E().ReportEvent(source, kEventlogInformationType, 0, 1000, {u"HD Vaultmark Update: updated."}));
  QB_EXPECT_OK(E().ReportEvent(source, kEventlogErrorType, 0, 1001, {u"first", u"second"}));
  // An event may carry no strings at all; its category, 3, is read back from the third record
  // below.
  QB_EXPECT_OK(E().ReportEvent(source, kEventlogWarningType, 3, 7, {}));
  QB_EXPECT_OK(E().DeregisterEventSource(source));
  if (RequireSim()) {
    // Records come back in the order they were reported, so the indexes below match the three
    // calls above.
    const auto events = sim::ReadEventLog(SimDir());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].source, u"QB Contract");
    EXPECT_EQ(events[0].eventId, 1000u);
    EXPECT_EQ(events[1].strings, (std::vector<std::u16string>{u"first", u"second"}));
    EXPECT_EQ(events[2].category, 3u);
    EXPECT_EQ(events[2].type, kEventlogWarningType);
  }
}

TEST_P(EventLogContract, BadRequestsAreRefused) {
  Machine();
  Handle source;
  // A made-up value that shows whether a refused registration writes to its out parameter.
  Handle untouched(0x1234);
  EXPECT_EQ(E().RegisterEventSource(u"", &untouched), kErrorInvalidParameter);
  EXPECT_EQ(untouched.value(), 0x1234u);
  QB_ASSERT_OK(E().RegisterEventSource(u"QB Contract", &source));
  // Windows numbers the error type 1 and the warning type 2. A type is one value and not a set of
  // flags, so their sum is refused.
  EXPECT_NE(E().ReportEvent(source, 0x0003, 0, 1, {u"no such type"}), kErrorSuccess);
  // One character over the limit. The exact error is left open here, as for the bad type.
  EXPECT_NE(E().ReportEvent(source, kEventlogErrorType, 0, 1,
                            {std::u16string(kEventStringMaxLength + 1, u'x')}),
            kErrorSuccess);
  QB_EXPECT_OK(E().DeregisterEventSource(source));
  EXPECT_EQ(E().ReportEvent(source, kEventlogErrorType, 0, 1, {u"released"}), kErrorInvalidHandle);
  if (RequireSim()) {
    // A refused report must leave no record behind, not even a partial one.
    EXPECT_TRUE(sim::ReadEventLog(SimDir()).empty());
  }
}

QB_INSTANTIATE(EventLogContract);

}  // namespace
}  // namespace qb::test
