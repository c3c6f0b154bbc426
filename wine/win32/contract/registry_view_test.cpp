// The Win32 adapter's key deletion where Windows lacks RegDeleteKeyExW
// (Windows 2000 and 32-bit XP): it falls back to RegDeleteKeyW, which
// deletes the key of the one view those Windows have.

#include <gtest/gtest.h>

#include "platform/win32/registry_view.h"
#include "qb/program.h"
#include "test_machine.h"

namespace qb::test {
namespace {

TEST(Win32RegistryView, WithoutRegDeleteKeyExTheKeyIsDeletedInTheOneView) {
  auto machine = TestAdapters().back().create();
  Registry& registry = machine->platform().registry();
  const std::u16string path = u"SOFTWARE\\QbRegistryViewTest";
  for (std::uint32_t view : {0u, kKeyWow64_32Key}) {
    SCOPED_TRACE(view);
    RegKey key;
    ASSERT_EQ(registry.CreateKey(kHkeyLocalMachine, path, 0, kKeyAllAccess | view, &key, nullptr), 0u);
    registry.CloseKey(key);
    EXPECT_EQ(win32::DeleteRegistryKey(kHkeyLocalMachine, path, view, /*lookUpDeleteKeyEx=*/false),
              kErrorSuccess);
    EXPECT_EQ(registry.OpenKey(kHkeyLocalMachine, path, kKeyRead | view, &key), kErrorFileNotFound);
    // A key that is not there: Windows' own answer.
    EXPECT_EQ(win32::DeleteRegistryKey(kHkeyLocalMachine, path, view, false), kErrorFileNotFound);
  }
}

}  // namespace
}  // namespace qb::test
