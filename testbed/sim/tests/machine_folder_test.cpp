// The machine folder itself: bad state is reported and left alone, and
// concurrent processes lose nothing.

#include <filesystem>
#include <fstream>
#include <thread>

#include "state.h"
#include "test_machine.h"
#include "testbed/support/scratch.h"

namespace qb::test {
namespace {

// A folder not made yet in the test's scratch folder.
std::string Scratch(const std::string& name) {
  // The name serves twice, as the suffix of the scratch folder and as the folder inside it. Only
  // the path is returned, which leaves the making of that last folder to the caller.
  return (qb::testing::ScratchFolder(QB_TEST_BINARY_DIR, "-" + name) / name).string();
}

TEST(MachineFolder, BadStateIsReportedAndLeftAsItIs) {
  std::string dir = Scratch("corrupt");
  ASSERT_EQ(sim::CreateMachine(dir, sim::Knobs()), "");
  // The first call filled the folder, so a second one has to refuse it instead of overwriting a
  // machine. The result is the error text, empty on success.
  EXPECT_NE(sim::CreateMachine(dir, sim::Knobs()).find("is not empty"), std::string::npos);
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before the machine is opened.
  std::ofstream(dir + "/registry.json") << "{\"keys\": {";
  auto platform = sim::OpenMachine(dir);
  RegKey key;
  try {
    // Opening the machine did not read the registry: the damage shows at the first use of a key,
    // as an exception and not as an error code.
    platform->registry().OpenKey(kHkeyLocalMachine, u"SOFTWARE", kKeyRead, &key);
    ADD_FAILURE() << "a damaged registry was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("registry.json is not valid JSON"), std::string::npos) << e.what();
  }
  std::string text;
  ASSERT_TRUE(sim::ReadHostFile(dir + "/registry.json", &text));
  // The damaged text must still be there, not replaced by an empty registry.
  EXPECT_EQ(text, "{\"keys\": {");

  std::string notMachine = Scratch("empty");
  std::filesystem::create_directories(notMachine);
  try {
    sim::OpenMachine(notMachine);
    ADD_FAILURE() << "an empty folder opened as a machine";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is no machine folder"), std::string::npos);
  }
  std::ofstream(dir + "/machine.json") << R"({"message_box_answers": ["maybe"]})";
  sim::Knobs knobs;
  std::string error;
  // Bad knobs are reported through the return value and the error text, without an exception.
  EXPECT_FALSE(sim::ReadKnobs(dir, &knobs, &error));
  EXPECT_NE(error.find("unknown message-box answer \"maybe\""), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

TEST(MachineFolder, ConcurrentWritersLoseNothing) {
  std::string dir = Scratch("concurrent");
  ASSERT_EQ(sim::CreateMachine(dir, sim::Knobs()), "");
  // Two openings of the machine: each has its own lock file descriptor, as
  // two processes would.
  auto first = sim::OpenMachine(dir);
  auto second = sim::OpenMachine(dir);
  auto writer = [](Platform* p, const std::u16string& prefix) {
    RegKey key;
    // Both threads ask for the same key; whichever comes second opens the existing one.
    ASSERT_EQ(p->registry().CreateKey(kHkeyLocalMachine, u"SOFTWARE\\Norvane\\QB", 0, kKeySetValue, &key, nullptr),
              kErrorSuccess);
    for (int i = 0; i < 40; ++i) {
      // The prefix keeps the names apart, a0 to a39 and b0 to b39, so no value can replace
      // another.
      std::u16string name = prefix + sim::FromUtf8(std::to_string(i));
      ASSERT_EQ(p->registry().SetValue(key, name, kRegSz, RegSzBytes(name)), kErrorSuccess);
      p->clock().Sleep(1);
    }
    p->registry().CloseKey(key);
  };
  std::thread a(writer, first.get(), u"a");
  std::thread b(writer, second.get(), u"b");
  a.join();
  b.join();
  std::size_t values = 0;
  for (const auto& key : sim::ReadRegistry(dir)) {
    if (key.path == u"SOFTWARE\\Norvane\\QB") values = key.values.size();
  }
  // 2 writers with 40 values each. If one process wrote back a registry it had read before the
  // other's change, fewer would remain.
  EXPECT_EQ(values, 80u);
  // The clock belongs to the machine: the first opening also sees the 40 ms slept through the
  // second.
  EXPECT_EQ(first->clock().GetTickCount(), 80u);
  EXPECT_EQ(sim::ReadSleeps(dir).size(), 80u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qb::test
