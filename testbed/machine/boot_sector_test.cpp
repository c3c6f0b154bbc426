// The stand-in boot manager's sector as `machine boot` arms it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testbed/machine/boot.h"
#include "testbed/bootmgr/bootmgr_layout.h"

namespace qb::machine {
// Checks how a boot manager sector is built over a disk's MBR and how its target is read back.
// ArmedBootManager writes the code, sector number and description into the code area only, and
// ArmedTarget returns that number, or nothing when the sector is not armed.
extern const std::array<std::uint8_t, 512> kBootManagerSector;
namespace {

TEST(BootManagerSector, ArmingChangesOnlyTheCodeAreaAndReadsBack) {
  Sector mbr{};
  // The factor 7 is odd, so 256 neighbouring bytes all differ and a byte copied from a wrong
  // offset shows up.
  for (std::size_t i = 0; i < mbr.size(); ++i) mbr[i] = static_cast<std::uint8_t>(i * 7);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  // This number needs 33 bits, so a target cut to 32 bits would fail the comparison below.
  const std::uint64_t sector = 0x1'2345'6789ull;
  Sector armed = ArmedBootManager(mbr, sector, u"MS-DOS");
  EXPECT_TRUE(std::equal(armed.begin() + layout::kBootmgrCodeBytes, armed.end(),
                         mbr.begin() + layout::kBootmgrCodeBytes))
      << "disk signature, partition table and signature must stay";
  EXPECT_TRUE(std::equal(armed.begin(), armed.begin() + layout::BootTarget::kArmed.offset,
                         kBootManagerSector.begin()));
  EXPECT_EQ(ArmedTarget(armed), sector);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(armed.data() + layout::BootTarget::kDescription.offset)),
            "MS-DOS");
  // Sector 0 counts as armed, so callers must test the optional itself and not its value.
  EXPECT_EQ(ArmedTarget(ArmedBootManager(mbr, 0, u"x")), 0u);

  Sector disarmed = armed;
  disarmed[layout::BootTarget::kArmed.offset] = 0;
  EXPECT_EQ(ArmedTarget(disarmed), std::nullopt);
  EXPECT_EQ(ArmedTarget(mbr), std::nullopt);
}

TEST(BootManagerSector, DescriptionIsCutAndInCodePage437) {
  Sector mbr{};
  const auto field = layout::BootTarget::kDescription;
  Sector armed = ArmedBootManager(mbr, 1, std::u16string(200, u'x'));
  EXPECT_EQ(armed[field.end() - 1], 0) << "the text keeps its zero byte";
  EXPECT_EQ(armed[field.end() - 2], 'x');
  armed = ArmedBootManager(mbr, 1, u"Pr\u00fcfung\tA");
  // The literal is split because the f of "fung" would otherwise be read as another hex digit of
  // \x81.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(armed.data() + field.offset)), "Pr\x81" "fung A");
}

TEST(BootManagerSector, AssembledSectorHasItsSignatureAndAnEmptyTarget) {
  EXPECT_EQ(kBootManagerSector[510], 0x55);
  EXPECT_EQ(kBootManagerSector[511], 0xAA);
  EXPECT_EQ(ArmedTarget(kBootManagerSector), std::nullopt);
}

}  // namespace
}  // namespace qb::machine
