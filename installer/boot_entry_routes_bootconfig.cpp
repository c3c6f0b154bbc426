// The boot-entry routes of the boot-configuration part, seen through the
// installer's interface.
#include "bootconfig/boot_entry.h"
#include "installer/boot_entry_routes.h"

namespace qb::installer {
namespace {

// The installation as the boot-configuration routes ask for it.
class RouteView final : public bootconfig::RouteInstallation {
 public:
  // Keeps a reference and owns nothing, so the installation must outlive the view; the routes
  // below build one on the stack for a single call.
  explicit RouteView(BootEntryInstallation& install) : install_(install) {}

  Platform& platform() override { return install_.platform(); }
  // The result points into the installation's own path buffer, so it holds only until that path is
  // reassigned or destroyed.
  std::u16string_view InstallFolder() const override { return install_.InstallFolder().view(); }
  std::u16string_view ProductText() const override { return install_.ProductText().view(); }
  void RecordError(std::uint32_t code) override {
    // CLogError takes signed codes; small values such as 12 and 13 pass through the cast
    // unchanged.
    install_.errors().SetError(static_cast<std::int32_t>(code));
  }
  bool RegisterUninstaller() override { return install_.RegisterUninstaller(); }
  void UnregisterUninstaller() override { install_.UnregisterUninstaller(); }
  void AskRestart() override { install_.AskRestart(); }

 private:
  BootEntryInstallation& install_;
};

// Has no state of its own: whatever a route changes or records goes through the installation
// passed in, so one object can serve several calls.
class BootConfigurationRoutes final : public BootEntryRoutes {
 public:
  bool AddBootIniEntry(BootEntryInstallation& install) override {
    RouteView view(install);
    return bootconfig::AddBootIniEntry(view);
  }
  bool AddBcdEntryByTool(BootEntryInstallation& install) override {
    RouteView view(install);
    return bootconfig::AddBcdEntryByTool(view);
  }
  bool AddBcdEntryByWmi(BootEntryInstallation& install) override {
    RouteView view(install);
    return bootconfig::AddBcdEntryByWmi(view);
  }
  bool HasBootIniEntry(BootEntryInstallation& install) override {
    // Takes the platform and two texts instead of a RouteView, so this test is handed no way to
    // record an error or register the uninstaller.
    return bootconfig::HasBootIniEntry(install.platform(), install.InstallFolder().view(),
                                       install.ProductText().view());
  }
  void RemoveLeftoverEntries(BootEntryInstallation& install) override {
    // Version and bitness are passed separately because RouteView does not offer them.
    bootconfig::RemoveLeftoverEntries(install.platform(), install.InstallFolder().view(),
                                      install.MajorVersion(), install.Is64Bit());
  }
  bool StoreEntryId(Registry& registry, const std::u16string& identifier,
                    std::uint32_t viewFlags) override {
    return bootconfig::StoreEntryId(registry, identifier, viewFlags);
  }
};

}  // namespace

std::unique_ptr<BootEntryRoutes> CreateBootEntryRoutes() {
  return std::make_unique<BootConfigurationRoutes>();
}

}  // namespace qb::installer
