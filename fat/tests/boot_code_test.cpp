// The default boot code, run by a real BIOS: QEMU boots a fresh floppy and
// the screen shows the message.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fat/format.h"
#include "testbed/support/disk_tools.h"
#include "testbed/support/scratch.h"

namespace qb::fat {
namespace {

std::string ScreenText(const std::string& dumpPath) {
  std::ifstream in(dumpPath, std::ios::binary);
  std::vector<char> cells((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (size_t i = 0; i < cells.size(); i += 2) text += cells[i];
  return text;
}

TEST(DefaultBootCode, PrintsItsMessageUnderTheBios) {
  const std::string dir = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR).string();
  const std::string image = dir + "/boot_default.img";
  const std::string screen = dir + "/boot_default.screen";
  std::remove(screen.c_str());
  {
    auto device = FileDevice::Create(image, 1474560);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(Format(**device, FormatOptions::Floppy144()).ok());
  }
  // The monitor on standard input: wait for the boot, save the text screen
  // at B8000h, quit.
  const std::string monitor = "(sleep 5; echo 'pmemsave 0xb8000 4000 \"" + screen + "\"'; sleep 1; echo quit)";
  testing::ToolResult qemu = testing::RunTool(monitor + " | timeout 60 qemu-system-i386 -fda " +
                                              testing::Quote(image) + " -boot a -display none -monitor stdio");
  ASSERT_EQ(qemu.exitCode, 0) << qemu.output;
  const std::string text = ScreenText(screen);
  EXPECT_NE(text.find("This volume cannot start the computer."), std::string::npos) << text;
  EXPECT_NE(text.find("Press any key to try another disk."), std::string::npos) << text;
  std::remove(image.c_str());
}

}  // namespace
}  // namespace qb::fat
