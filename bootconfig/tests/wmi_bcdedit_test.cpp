/*
 * Runs the WMI route to the boot configuration store against simulated machines and checks both
 * the lines it reports and the store it leaves. SetUp creates a 64-bit machine of version 6.1 for
 * each test; tests that need other knobs tear it down and create their own. Editors append their
 * lines to the shared trace_, while StoreObjects and BootSequenceFirst look at the store without
 * the editor. The last tests first go straight through the ports to pin what the provider demands
 * of a client's token, then show that the editor's connections meet those demands and put the
 * token back.
 */
#include "bootconfig/wmi_bcdedit.h"

#include <map>

#include "bootconfig/bcdedit.h"
#include "bootconfig/boot_entry.h"
#include "bootconfig/tests/testing.h"

namespace qb::testing {
namespace {

using bootconfig::WMIBCDEdit;

// Has no drive letter, since an entry keeps its partition in a separate device element. The rest
// is kInstallFolder without "C:" plus the loader's name, and the leftover removal below matches
// entries against that folder, so the two constants must change together.
constexpr char16_t kLoaderPath[] = u"\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin";

class WmiBcdEditTest : public MachineTest {
 protected:
  void SetUp() override {
    sim::Knobs knobs;
    knobs.majorVersion = 6;
    knobs.minorVersion = 1;
    knobs.wow64 = true;
    CreateMachine(knobs);
  }
  // Appends without adding a separator: the editor's lines bring their own newline, which lets a
  // test compare the whole trace as one string. The sink holds the fixture's pointer, so an editor
  // must not outlive the test.
  bootconfig::DiagnosticSink Sink() {
    return [this](std::string_view line) { trace_ += line; };
  }
  // The result points into the vector passed in, so a caller that reads the object must keep that
  // vector in a variable. A temporary will do only for a comparison with null in the same
  // expression.
  const sim::BcdObject* Find(const std::vector<sim::BcdObject>& objects, const std::u16string& id) {
    for (const auto& o : objects) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }

  std::string trace_;
};

TEST_F(WmiBcdEditTest, CreatesTheEntryAndTheOneTimeSequence) {
  WMIBCDEdit editor(P(), Sink());
  ASSERT_TRUE(editor.CreateEntry(kLoaderPath));
  const std::u16string id = editor.GetEntryId();
  ASSERT_TRUE(bootconfig::IsWellFormedEntryId(id));
  // Compared as a whole, so a missing, extra or reordered line fails. The boot sequence comes
  // last, after the four elements are in place.
  EXPECT_EQ(trace_,
            "Connected to ROOT\\WMI WMI namespace\n"
            "Creating Real Mode Boot Sector App...\n"
            "Created Real Mode Boot Sector App...\n"
            "Creating path...\n"
            "Created path element...\n"
            "Creating device...\n"
            "Created device...\n"
            "Creating description...\n"
            "Created description element...\n"
            "Creating locale...\n"
            "Created locale...\n"
            "Setting up one time boot sequence...\n"
            "Setting boot sequence for ID: " + U8(id) + "\n"
            "Set the boot sequence successfully...\n");
  const auto objects = StoreObjects();
  const auto* entry = Find(objects, id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->type, sim::kBcdBootSector);
  EXPECT_EQ(entry->Find(sim::kBcdDescription)->text, u"My New Entry");
  EXPECT_EQ(entry->Find(sim::kBcdPreferredLocale)->text, u"en-US");
  EXPECT_EQ(entry->Find(sim::kBcdApplicationPath)->text, kLoaderPath);
  // The editor sends "\DosDevices\C:", built from SYSTEMDRIVE; the store holds the same partition
  // in the tool's spelling.
  EXPECT_EQ(entry->Find(sim::kBcdApplicationDevice)->text, u"partition=C:");
  const auto* manager = Find(objects, sim::kBootManagerId);
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(manager->Find(sim::kBcdBootSequence), nullptr);
  // The list must hold exactly this one identifier, not merely contain it.
  EXPECT_EQ(manager->Find(sim::kBcdBootSequence)->ids, std::vector<std::u16string>{id});
}

TEST_F(WmiBcdEditTest, WithoutSystemDriveTheDeviceFailsAndTheEntryIsDeletedAgain) {
  // Without the variable the editor's device path shrinks to "\DosDevices\" with no drive, which
  // the provider refuses. The path element is already written by then, so the undo has to delete
  // an entry that is partly filled.
  ASSERT_EQ(P().system().SetEnvironmentVariable(u"SYSTEMDRIVE", u"", /*remove=*/true), 0u);
  const std::vector<sim::BcdObject> before = StoreObjects();
  WMIBCDEdit editor(P(), Sink());
  EXPECT_FALSE(editor.CreateEntry(kLoaderPath));
  EXPECT_NE(trace_.find("Creating device...\nCouldn't create the device path...\n"
                        "Deleting Real Mode Boot Sector App...\nDeleted Real Mode Boot Sector...\n"),
            std::string::npos)
      << trace_;
  // The failed step returns at once: no later element is tried on an entry that has been deleted.
  EXPECT_EQ(trace_.find("Creating description"), std::string::npos) << trace_;
  EXPECT_EQ(StoreObjects().size(), before.size());
  // The sequence is set after the device, so a failure here must leave nothing armed for the next
  // start.
  EXPECT_EQ(BootSequenceFirst(), u"");
}

TEST_F(WmiBcdEditTest, AConnectionThatFailsSaysSoAndEndsItsComUse) {
  // Opens the same machine folder a second time. Privileges come from the simulated machine and
  // COM starts normally, so the namespace is the first thing that fails.
  UnreachableWmiPlatform platform(sim::OpenMachine(dir()));
  WMIBCDEdit editor(platform, Sink());
  EXPECT_FALSE(editor.CreateEntry(kLoaderPath));
  // The second connection finds the process's security already set.
  EXPECT_EQ(editor.QueryEntry(sim::kBootManagerId), bootconfig::EntryState::kStoreNotReached);
  EXPECT_FALSE(editor.DeleteEntry(sim::kBootManagerId));
  EXPECT_EQ(trace_, "Could not connect. Error code = 0x8004100e\n"
                    "Could not connect. Error code = 0x8004100e\n"
                    "Could not connect. Error code = 0x8004100e\n");
  // Three operations make three sessions. Each one fails after COM has started, so the count of
  // ends must match the count of starts; a session that returned early without ending COM would
  // leave the second number short.
  EXPECT_EQ(platform.com.initialised, 3);
  EXPECT_EQ(platform.com.uninitialised, 3);
}

TEST_F(WmiBcdEditTest, TheMachinesOwnWmiReachesTheSameStore) {
  // Bypasses TestPlatform and its replaced WMI port, then lets the fixture's helpers read the
  // result. Both views must therefore work on the one store in the machine's folder.
  auto machine = sim::OpenMachine(dir());
  WMIBCDEdit editor(*machine, Sink());
  ASSERT_TRUE(editor.CreateEntry(kLoaderPath));
  EXPECT_EQ(BootSequenceFirst(), editor.GetEntryId());
  EXPECT_TRUE(editor.EntryExists(editor.GetEntryId()));
}

TEST_F(WmiBcdEditTest, TheEntryJoinsTheSequenceOnlyOnceItIsRecordedAndRegistered) {
  FakeInstallation install(P(), kInstallFolder, kProductText);
  std::u16string recordWhenRegistering;
  // A value the store can't return, so a hook that never ran is told apart from one that found the
  // sequence empty.
  std::u16string sequenceWhenRegistering = u"<not asked>";
  // Runs in the middle of AddBcdEntryByWmi and takes a snapshot: by registration time the
  // identifier must already be in the registry while the boot sequence still names nothing. An
  // interruption at this point then leaves a recorded entry that does not start.
  install.onRegister = [&] {
    recordWhenRegistering = bootconfig::ReadEntryId(P().registry(), kKeyWow64_64Key);
    sequenceWhenRegistering = BootSequenceFirst();
  };
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(bootconfig::AddBcdEntryByWmi(install));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bootconfig::IsWellFormedEntryId(recordWhenRegistering)) << U8(recordWhenRegistering);
  EXPECT_EQ(sequenceWhenRegistering, u"");
  // Once the call has returned, the sequence names the same identifier that was recorded before.
  EXPECT_EQ(BootSequenceFirst(), recordWhenRegistering);

  // A rerun finds the entry through the record; of the others only the one
  // of this loader on partition C: goes.
  std::u16string ours, pathless, deviceless, elsewhere;
  {
    // Plants four entries directly in the store. The inner scope ends this store object's life
    // before the removal works on the same data.
    sim::BcdStore store(P().files(), P().handles());
    ASSERT_EQ(store.Open(), 0u);
    // An empty device or path leaves that element out altogether, which gives entries that lack it
    // rather than entries with an empty text.
    auto make = [&](std::u16string* id, const char16_t* device, const char16_t* path) {
      sim::BcdObject* o = store.Create(sim::kBcdBootSector);
      if (*device) o->Set({sim::kBcdApplicationDevice, device, {}});
      if (*path) o->Set({sim::kBcdApplicationPath, path, {}});
      *id = o->id;
    };
    // Only this one matches in both partition and loader path. The next three each miss on one
    // point: no path, no device, or partition D: instead of C:, and a near match must not be
    // deleted.
    make(&ours, u"partition=C:", kLoaderPath);
    make(&pathless, u"partition=C:", u"");
    make(&deviceless, u"", kLoaderPath);
    make(&elsewhere, u"partition=D:", kLoaderPath);
    ASSERT_EQ(store.Save(), 0u);
  }
  ::testing::internal::CaptureStdout();
  bootconfig::RemoveLeftoverEntries(P(), kInstallFolder, 6, /*wow64=*/true);
  ::testing::internal::GetCapturedStdout();
  const auto objects = StoreObjects();
  // This entry is found by its recorded identifier, the one after it by its contents.
  EXPECT_EQ(Find(objects, recordWhenRegistering), nullptr);
  EXPECT_EQ(Find(objects, ours), nullptr);
  for (const std::u16string& kept : {pathless, deviceless, elsewhere}) {
    EXPECT_NE(Find(objects, kept), nullptr) << U8(kept);
  }
  // Removing the entry also takes it out of the boot sequence, and the record goes with it.
  EXPECT_EQ(BootSequenceFirst(), u"");
  EXPECT_FALSE(RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
}

TEST_F(WmiBcdEditTest, TheRouteKeepsItsRecordInThe64BitViewOnly) {
  FakeInstallation install(P(), kInstallFolder, kProductText);
  ASSERT_TRUE(bootconfig::AddBcdEntryByWmi(install));
  EXPECT_EQ(install.registrations, 1);
  EXPECT_TRUE(RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
  // The Wow6432Node path is where a 32-bit program's write would land without the 64-bit view
  // flag, so its absence shows that the route passed the flag.
  EXPECT_FALSE(RegistryKeyExists(u"SOFTWARE\\Wow6432Node\\Norvane\\QB"));
  const std::u16string id = bootconfig::ReadEntryId(P().registry(), kKeyWow64_64Key);
  EXPECT_EQ(bootconfig::ReadEntryId(P().registry(), 0), u"") << "nothing in the 32-bit view";
  EXPECT_EQ(BootSequenceFirst(), id);

  // The uninstaller: look-up and deletion, each on a connection of its own.
  ::testing::internal::CaptureStdout();
  const bootconfig::Removal removed = bootconfig::RemoveBcdEntry(P(), /*wow64=*/true);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(removed, bootconfig::Removal::kRemoved);
  // The connection line appears twice because the look-up and the deletion each open a session.
  EXPECT_EQ(trace,
            "Connected to ROOT\\WMI WMI namespace\n"
            "Searching for Real Mode Boot Sector App...\n"
            "Connected to ROOT\\WMI WMI namespace\n"
            "Deleting Real Mode Boot Sector App...\n"
            "Deleted Real Mode Boot Sector...\n");
  EXPECT_FALSE(RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
  // Only the product's own key is deleted; the parent key stays, as other software may keep keys
  // under it.
  EXPECT_TRUE(RegistryKeyExists(u"SOFTWARE\\Norvane"));
  EXPECT_EQ(BootSequenceFirst(), u"");
  for (const auto& o : StoreObjects()) EXPECT_NE(o.id, id);

  // A second run finds no record.
  ::testing::internal::CaptureStdout();
  // With the record gone there is no identifier to look for, so the answer is a failure and not a
  // second success.
  EXPECT_EQ(bootconfig::RemoveBcdEntry(P(), /*wow64=*/true), bootconfig::Removal::kFailed);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(WmiBcdEditTest, AnEntryRemovedByHandOnlyLosesItsRecord) {
  FakeInstallation install(P(), kInstallFolder, kProductText);
  ASSERT_TRUE(bootconfig::AddBcdEntryByWmi(install));
  const std::u16string id = bootconfig::ReadEntryId(P().registry(), kKeyWow64_64Key);
  {
    // Deletes the entry behind the route's back, leaving the registry record to name something
    // that no longer exists.
    sim::BcdStore store(P().files(), P().handles());
    ASSERT_EQ(store.Open(), 0u);
    ASSERT_TRUE(store.Delete(id));
    ASSERT_EQ(store.Save(), 0u);
  }
  WMIBCDEdit editor(P(), Sink());
  // The provider answered and said no, which is kGone. A store that could not be asked would give
  // kStoreNotReached, and the record would then have to be kept.
  EXPECT_EQ(editor.QueryEntry(id), bootconfig::EntryState::kGone);
  EXPECT_NE(trace_.find("Couldn't open Boot Manager Object...\n"), std::string::npos);
  ::testing::internal::CaptureStdout();
  // An entry that is already gone counts as removed, so the stale record is cleared instead of
  // blocking every later run.
  EXPECT_EQ(bootconfig::RemoveBcdEntry(P(), /*wow64=*/true), bootconfig::Removal::kRemoved);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
}

TEST_F(WmiBcdEditTest, OnSixtyFourBitWindowsOnlyTheProviderReachesTheStore) {
  // The system folder of a 32-bit program is SysWOW64, which holds no tool.
  bootconfig::BCDEdit tool(P(), false);
  EXPECT_FALSE(tool.RunTool(u" /enum all"));
  // The tool never started: the runner's own error text is all there is.
  EXPECT_EQ(tool.output().rfind(u"Redirect console error: ", 0), 0u) << U8(tool.output());
  EXPECT_EQ(tool.output().find(u"Windows Boot Manager"), std::u16string::npos);
  EXPECT_EQ(tool.exitCode(), 1u);
  // On the same machine where the tool could not start, the provider route still creates an entry.
  WMIBCDEdit editor(P(), Sink());
  ASSERT_TRUE(editor.CreateEntry(kLoaderPath));
  EXPECT_NE(Find(StoreObjects(), editor.GetEntryId()), nullptr);
}

// A connection to ROOT\WMI made straight through the ports, with the
// provider's answer to the store's opening; COM use ends with it.
HResult OpenStoreAnswer(Platform& platform, WmiServices* services = nullptr) {
  // Given no services, this connects by itself and the local pointers keep that connection alive
  // until the return. Given one, it asks on that connection, so a test can choose when the
  // connection was made. The callers start COM before and end it after.
  std::unique_ptr<WmiLocator> locator;
  std::unique_ptr<WmiServices> connected;
  if (!services) {
    // ASSERT macros can't be used in a function that returns a value, so a missing pointer returns
    // kWbemEFailed, which differs from both answers the tests expect.
    EXPECT_GE(platform.wmi().CreateLocator(&locator), 0);
    if (!locator) return kWbemEFailed;
    EXPECT_GE(locator->ConnectServer(u"ROOT\\WMI", &connected), 0);
    if (!connected) return kWbemEFailed;
    services = connected.get();
  }
  std::shared_ptr<WmiObject> definition;
  std::shared_ptr<WmiObject> signature;
  std::shared_ptr<WmiObject> in;
  EXPECT_GE(services->GetObject(u"BcdStore", &definition), 0);
  EXPECT_GE(definition->GetMethod(u"OpenStore", &signature), 0);
  EXPECT_GE(signature->SpawnInstance(&in), 0);
  EXPECT_GE(in->Put(u"File", WmiValue::String(u"")), 0);
  std::shared_ptr<WmiObject> out;
  return services->ExecMethod(u"BcdStore", u"OpenStore", in, &out);
}

// Enables or disables one privilege in the process token.
void Adjust(Platform& platform, const char16_t* name, bool enable) {
  // A failed ASSERT here leaves only this helper, not the test that called it. Disabling sets the
  // attributes to 0, which keeps the privilege in the token so that it can be enabled again.
  Luid luid;
  Handle token;
  ASSERT_EQ(platform.system().LookupPrivilegeValue(name, &luid), kErrorSuccess);
  ASSERT_EQ(platform.system().OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token), kErrorSuccess);
  EXPECT_EQ(platform.system().AdjustTokenPrivilege(token, luid, enable ? kSePrivilegeEnabled : 0), kErrorSuccess);
  platform.handles().CloseHandle(token);
}

// The process token's privileges by name, with whether each is enabled.
std::map<std::u16string, bool> TokenPrivileges(Platform& platform) {
  // A privilege the token does not hold is absent from the map, while one that is held but
  // disabled maps to false. The comparisons below rely on that difference.
  std::map<std::u16string, bool> out;
  Handle token;
  if (platform.system().OpenProcessToken(kTokenQuery, &token)) return out;
  std::vector<TokenPrivilege> held;
  EXPECT_EQ(platform.system().GetTokenPrivileges(token, &held), kErrorSuccess);
  platform.handles().CloseHandle(token);
  // The token lists privileges by LUID, so each name is first turned into its LUID and then
  // matched.
  for (const char16_t* name : {kSeBackupName, kSeRestoreName}) {
    Luid luid;
    platform.system().LookupPrivilegeValue(name, &luid);
    for (const TokenPrivilege& p : held) {
      if (p.luid == luid) out[name] = (p.attributes & kSePrivilegeEnabled) != 0;
    }
  }
  return out;
}

TEST_F(WmiBcdEditTest, TheProviderRefusesACallerThatIsNotElevated) {
  // SetUp has already made an administrator's machine, which has to go before one with other knobs
  // takes its place.
  TearDown();
  sim::Knobs knobs;
  knobs.majorVersion = 6;
  knobs.minorVersion = 1;
  knobs.wow64 = true;
  knobs.administrator = false;
  CreateMachine(knobs);
  const std::size_t objects = StoreObjects().size();
  WMIBCDEdit editor(P(), Sink());
  EXPECT_FALSE(editor.CreateEntry(kLoaderPath));
  EXPECT_FALSE(editor.EntryExists(u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}"));
  EXPECT_FALSE(editor.DeleteEntry(u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}"));
  // A user's token holds neither privilege, so no connection is made.
  EXPECT_EQ(trace_,
            "Failed to enable SeBackupPrivilege. Error code = 1300\n"
            "Failed to enable SeBackupPrivilege. Error code = 1300\n"
            "Failed to enable SeBackupPrivilege. Error code = 1300\n");
  EXPECT_EQ(StoreObjects().size(), objects);
  // The provider's own answer to the store's opening.
  ASSERT_GE(P().wmi().CoInitializeEx(/*COINIT_MULTITHREADED=*/0), 0);
  // Goes around the editor, which stops at its own privilege step, to show that the provider
  // itself refuses such a caller too.
  EXPECT_EQ(OpenStoreAnswer(P()), kWbemEAccessDenied);
  P().wmi().CoUninitialize();
}

TEST_F(WmiBcdEditTest, TheProviderServesOnlyAClientThatConnectedWithBackupAndRestoreEnabled) {
  ASSERT_GE(P().wmi().CoInitializeEx(/*COINIT_MULTITHREADED=*/0), 0);
  // An administrator's token holds both, disabled.
  EXPECT_EQ(TokenPrivileges(P()), (std::map<std::u16string, bool>{{kSeBackupName, false}, {kSeRestoreName, false}}));
  EXPECT_EQ(OpenStoreAnswer(P()), kWbemEAccessDenied);
  Adjust(P(), kSeBackupName, true);
  EXPECT_EQ(OpenStoreAnswer(P()), kWbemEAccessDenied) << "backup alone";
  {
    // What the token had when it connected is what the provider acts with.
    std::unique_ptr<WmiLocator> locator;
    ASSERT_GE(P().wmi().CreateLocator(&locator), 0);
    std::unique_ptr<WmiServices> early;
    ASSERT_GE(locator->ConnectServer(u"ROOT\\WMI", &early), 0);
    // Completes the pair while the early connection is still open: the token now has both, but
    // that connection was made with backup alone and stays refused.
    Adjust(P(), kSeRestoreName, true);
    EXPECT_EQ(OpenStoreAnswer(P(), early.get()), kWbemEAccessDenied) << "enabled after the connection";
  }
  // Nothing has changed in the token since the last refusal; only the connection is new, and that
  // is enough.
  EXPECT_EQ(OpenStoreAnswer(P()), kWbemSNoError);
  P().wmi().CoUninitialize();
}

TEST_F(WmiBcdEditTest, EachConnectionEnablesBackupAndRestoreAndDisablesThemAfterwards) {
  WMIBCDEdit editor(P(), Sink());
  ASSERT_TRUE(editor.CreateEntry(kLoaderPath)) << trace_;
  EXPECT_TRUE(editor.EntryExists(editor.GetEntryId())) << trace_;
  // Both are back to disabled, the state an administrator's token starts in.
  EXPECT_EQ(TokenPrivileges(P()), (std::map<std::u16string, bool>{{kSeBackupName, false}, {kSeRestoreName, false}}));
  std::vector<std::pair<std::u16string, std::uint32_t>> adjustments;
  for (const auto& record : sim::ReadPrivilegeAdjustments(dir())) {
    EXPECT_EQ(record.result, kErrorSuccess) << U8(record.privilege);
    adjustments.emplace_back(record.privilege, record.attributes);
  }
  // Backup and then restore are enabled, and they are disabled in that same order. Creating and
  // looking up are two sessions, so eight records are expected, four for each.
  const std::vector<std::pair<std::u16string, std::uint32_t>> oneConnection = {
      {kSeBackupName, kSePrivilegeEnabled}, {kSeRestoreName, kSePrivilegeEnabled}, {kSeBackupName, 0}, {kSeRestoreName, 0}};
  std::vector<std::pair<std::u16string, std::uint32_t>> twoConnections = oneConnection;
  twoConnections.insert(twoConnections.end(), oneConnection.begin(), oneConnection.end());
  EXPECT_EQ(adjustments, twoConnections);
}

TEST_F(WmiBcdEditTest, APrivilegeTheTokenLacksFailsTheConnectionWithItsOwnLine) {
  for (const char16_t* withheld : {kSeBackupName, kSeRestoreName}) {
    SCOPED_TRACE(U8(withheld));
    TearDown();
    // One fixture serves both passes, so the lines of the first would otherwise stand in front of
    // those of the second.
    trace_.clear();
    sim::Knobs knobs;
    knobs.majorVersion = 6;
    knobs.minorVersion = 1;
    knobs.wow64 = true;
    knobs.withheldPrivileges = {withheld};
    CreateMachine(knobs);
    const std::vector<sim::BcdObject> before = StoreObjects();
    WMIBCDEdit editor(P(), Sink());
    EXPECT_FALSE(editor.CreateEntry(kLoaderPath));
    EXPECT_EQ(editor.QueryEntry(u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}"), bootconfig::EntryState::kStoreNotReached);
    const std::string line = "Failed to enable " + U8(withheld) + ". Error code = 1300\n";
    // Two operations give the line twice and nothing else: the connection stops at the first
    // privilege it can't enable and names that one.
    EXPECT_EQ(trace_, line + line);
    EXPECT_EQ(StoreObjects().size(), before.size());
    // Nothing is left enabled: backup, enabled before restore failed, is
    // disabled again.
    for (const auto& [name, enabled] : TokenPrivileges(P())) EXPECT_FALSE(enabled) << U8(name);
    // COM use never began.
    EXPECT_EQ(P().wmi().CoInitializeEx(/*COINIT_MULTITHREADED=*/0), kSOk);
    // kSOk above, rather than the S_FALSE COM gives a thread that is already initialised, shows
    // the failed connections left nothing open. This call balances that one.
    P().wmi().CoUninitialize();
  }
}

}  // namespace
}  // namespace qb::testing
