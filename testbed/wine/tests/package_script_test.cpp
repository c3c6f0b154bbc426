// The package as payload/package.sh writes it, run for real in scratch
// trees of its own: every shipped program loads at another base as the
// Windows loader maps and relocates it (Wine, XP and 2000 load at the
// preferred base and never read the relocations), and a signed package
// verifies against its certificate authority, breaks on one changed byte,
// is the same from two clones, and is refused whole for a certificate that
// cannot sign.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testbed/support/disk_tools.h"
#include "testbed/support/scratch.h"
#include "testbed/wine/pe/pe_image.h"

namespace qb::pe {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using qb::testing::Quote;
using qb::testing::RunTool;
using qb::testing::ToolResult;

const fs::path kSource = QB_SOURCE_DIR;
const fs::path kWin32Bin = QB_WIN32_PROGRAM_DIR;
const fs::path kWin32Payload = fs::path(QB_OUT_DIR) / "win32/payload";
const fs::path kHostBin = QB_PROGRAM_DIR;
constexpr const char* kPrograms[] = {"StellixHDUpdate.exe", "Setup.exe", "Unins.exe"};
constexpr const char* kPayload[] = {"Setup.exe", "Setup.ini", "Unins.exe", "LoadQB.bin",
                                    "QuillDrv.bin", "KD60814.ima", "KD60814v.ima"};
// Where address randomisation might put an image: far from 0x400000.
constexpr std::uint32_t kOtherBase = 0x10370000;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A tree package.sh runs in: the script of this source tree, and in out/ the
// win32 build's programs and payload and the host tools it takes, linked to
// the build's files. With `clone`, the tree is first a git clone of the
// source, so its last commit gives the signing time.
fs::path MakePackageTree(const fs::path& folder, bool clone) {
  if (clone) {
    const ToolResult r = RunTool("git clone -q " + Quote(kSource.string()) + " " + Quote(folder.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  fs::create_directories(folder / "payload");
  fs::copy_file(kSource / "payload/package.sh", folder / "payload/package.sh", fs::copy_options::overwrite_existing);
  const struct {
    fs::path from, to;
    std::vector<std::string> names;
  } links[] = {
      {kWin32Bin, "out/win32/bin", {kPrograms[0], kPrograms[1], kPrograms[2]}},
      {kWin32Payload, "out/win32/payload", {std::begin(kPayload), std::end(kPayload)}},
      {kHostBin, "out/host/bin", {"share_resources", "mkdosimage"}},
  };
  for (const auto& link : links) {
    fs::create_directories(folder / link.to);
    for (const auto& name : link.names) {
      EXPECT_TRUE(fs::exists(link.from / name)) << link.from / name << " is not built (./run build)";
      fs::create_symlink(link.from / name, folder / link.to / name);
    }
  }
  return folder;
}

// Runs the tree's package.sh with `environment` ("NAME=value" words, or
// "-u NAME") and `arguments`, already quoted.
ToolResult RunPackage(const fs::path& tree, const std::string& environment, const std::string& arguments) {
  return RunTool("cd " + Quote(tree.string()) + " && env -u QB_SIGN_PASSWORD -u SOURCE_DATE_EPOCH " + environment +
                 " bash payload/package.sh " + arguments);
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> FolderContents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = ReadBytes(entry.path());
  return files;
}

std::size_t FirstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// How `shipped` differs, mapped at kOtherBase as the loader maps it and
// relocated through its own table, from `linked` mapped and relocated the
// same way: every section but the resources byte for byte, the resources
// one by one. `embedded` gives the raw-data resources that are meant to
// carry other bytes than the linked program's (the signed programs).
std::vector<std::string> LoadDifferences(const std::string& shippedFile, const std::string& linkedFile,
                                         const std::map<std::uint16_t, std::string>& embedded = {}) {
  std::vector<std::string> out;
  Image shipped, linked;
  std::string error;
  if (!shipped.Parse(shippedFile, &error)) return {"the shipped program does not parse: " + error};
  if (!linked.Parse(linkedFile, &error)) return {"the linked program does not parse: " + error};
  for (const auto& fault : LayoutFaults(shipped)) out.push_back(fault);
  if (shipped.dllCharacteristics() != linked.dllCharacteristics()) out.push_back("other DllCharacteristics");
  constexpr std::uint16_t kRelocsStripped = 0x0001;  // IMAGE_FILE_RELOCS_STRIPPED
  if (shipped.characteristics() & kRelocsStripped) out.push_back("the header says the relocations are stripped");
  std::string shippedMemory, linkedMemory;
  std::size_t shippedFixups = 0, linkedFixups = 0;
  if (!MapAsLoader(linked, &linkedMemory, &error) ||
      !ApplyRelocations(linked, kOtherBase, &linkedMemory, &linkedFixups, &error)) {
    return {"the linked program does not relocate: " + error};
  }
  if (!MapAsLoader(shipped, &shippedMemory, &error) ||
      !ApplyRelocations(shipped, kOtherBase, &shippedMemory, &shippedFixups, &error)) {
    out.push_back("the relocations as the loader reads them: " + error);
    return out;
  }
  if (shippedFixups != linkedFixups) {
    out.push_back(std::to_string(shippedFixups) + " addresses relocated instead of " + std::to_string(linkedFixups));
  }
  if (shipped.sections().size() != linked.sections().size()) return out.push_back("other sections"), out;
  const Section* resources = shipped.resourceSection();
  for (std::size_t i = 0; i < shipped.sections().size(); ++i) {
    const Section& s = shipped.sections()[i];
    const Section& l = linked.sections()[i];
    if (s.name != l.name || s.virtualAddress != l.virtualAddress || s.virtualSize != l.virtualSize) {
      out.push_back("section " + s.name + " lies elsewhere in memory than the linked " + l.name);
      continue;
    }
    if (&s == resources) continue;
    const std::string a = shippedMemory.substr(s.virtualAddress, s.virtualSize);
    const std::string b = linkedMemory.substr(l.virtualAddress, l.virtualSize);
    if (a != b) out.push_back("section " + s.name + " differs in memory at +" + std::to_string(FirstDifference(a, b)));
  }
  std::vector<Resource> shippedResources, linkedResources;
  if (!MappedResources(shipped, shippedMemory, &shippedResources, &error)) {
    out.push_back("the resources in memory: " + error);
    return out;
  }
  if (!MappedResources(linked, linkedMemory, &linkedResources, &error)) return {"the linked resources: " + error};
  if (shippedResources.size() != linkedResources.size()) return out.push_back("other resources"), out;
  for (std::size_t i = 0; i < shippedResources.size(); ++i) {
    const Resource& s = shippedResources[i];
    const Resource& l = linkedResources[i];
    const std::string what = "resource " + std::to_string(s.type.number) + "/" + std::to_string(s.name.number);
    if (!(s.type == l.type) || !(s.name == l.name) || s.language != l.language) {
      out.push_back(what + " is not the linked program's");
      continue;
    }
    const bool replaced = s.type.name.empty() && s.type.number == kRtRcdata && embedded.count(s.name.number);
    if (s.bytes != (replaced ? embedded.at(s.name.number) : l.bytes)) out.push_back(what + " differs in memory");
  }
  return out;
}

// The package's three programs and the two inside the launcher, each
// against the program the win32 build linked. `signed` programs carry a
// signature after their sections, so only the unsigned ones are the linked
// bytes themselves.
void ExpectPackageLoadsAtAnotherBase(const fs::path& package, bool isSigned) {
  std::map<std::uint16_t, std::string> embedded;
  if (isSigned) embedded = {{102, ReadBytes(package / "Setup.exe")}, {104, ReadBytes(package / "Unins.exe")}};
  for (const char* name : kPrograms) {
    SCOPED_TRACE(name);
    const std::string shipped = ReadBytes(package / name);
    ASSERT_FALSE(shipped.empty()) << package / name;
    EXPECT_THAT(LoadDifferences(shipped, ReadBytes(kWin32Bin / name), embedded), IsEmpty());
    if (!isSigned && std::string(name) != kPrograms[0]) {
      EXPECT_TRUE(shipped == ReadBytes(kWin32Bin / name)) << "an unsigned package carries the linked program";
    }
  }
  Image launcher;
  std::string error;
  ASSERT_TRUE(launcher.Parse(ReadBytes(package / kPrograms[0]), &error)) << error;
  for (const auto& [id, name] : {std::pair<std::uint16_t, const char*>{102, "Setup.exe"}, {104, "Unins.exe"}}) {
    SCOPED_TRACE(std::string("embedded ") + name);
    const Resource* r = launcher.Find(kRtRcdata, id);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->bytes == ReadBytes(package / name)) << "the launcher carries another " << name;
    EXPECT_THAT(LoadDifferences(r->bytes, ReadBytes(kWin32Bin / name)), IsEmpty());
  }
}

TEST(PackagedPrograms, LoadAtAnotherBaseAsTheLinkedProgramsDo) {
  const fs::path tree = MakePackageTree(qb::testing::ScratchFolder(QB_TEST_BINARY_DIR) / "tree", false);
  const ToolResult r = RunPackage(tree, "", "");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ExpectPackageLoadsAtAnotherBase(tree / "out/package", false);
  // The linked launcher asks for address randomisation, so Vista and later
  // do load it elsewhere.
  Image linked;
  std::string error;
  ASSERT_TRUE(linked.Parse(ReadBytes(kWin32Bin / kPrograms[0]), &error)) << error;
  EXPECT_NE(linked.dllCharacteristics() & 0x0040, 0) << "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE";
}

// The shape of the fault this guards against: the relocation section 32
// bytes past a multiple of 512, as a rewrite that moved it by the resource
// section's unaligned size left it. The loader reads the table 32 bytes
// early; the comparison must see that.
TEST(PackagedPrograms, ARelocationSectionOffTheAlignmentIsCaught) {
  const fs::path tree = MakePackageTree(qb::testing::ScratchFolder(QB_TEST_BINARY_DIR) / "tree", false);
  const ToolResult r = RunPackage(tree, "", "");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string good = ReadBytes(tree / "out/package" / kPrograms[0]);
  Image image;
  std::string error;
  ASSERT_TRUE(image.Parse(good, &error)) << error;
  std::size_t index = image.sections().size();
  for (std::size_t i = 0; i < image.sections().size(); ++i) {
    if (image.sections()[i].name == ".reloc") index = i;
  }
  ASSERT_LT(index, image.sections().size());
  const Section& reloc = image.sections()[index];
  std::string bad = good.substr(0, reloc.rawOffset) + std::string(32, '\0') + good.substr(reloc.rawOffset);
  const std::size_t rawOffsetField = image.sectionTableOffset() + index * 40 + 20;
  for (int b = 0; b < 4; ++b) bad[rawOffsetField + b] = static_cast<char>((reloc.rawOffset + 32) >> (8 * b));

  Image moved;
  ASSERT_TRUE(moved.Parse(bad, &error)) << error;
  EXPECT_THAT(LayoutFaults(moved), ::testing::Contains(HasSubstr("section .reloc starts at file offset")));
  const auto differences = LoadDifferences(bad, ReadBytes(kWin32Bin / kPrograms[0]));
  EXPECT_THAT(differences, ::testing::Contains(HasSubstr("relocations as the loader reads them")));
  // The rewrite refuses such an input rather than shipping it.
  std::string out;
  EXPECT_THAT(ShareEqualResources(moved, &out), HasSubstr("not laid out as the loader maps it"));
}

// ---- Signing -------------------------------------------------------------

// A throw-away certificate authority and, signed by it, the vendor's
// certificates as PKCS#12 files with the password kPassword: good.p12 (for
// code signing, valid), expired.p12, future.p12 (valid from 2099),
// server.p12 (for servers only), encipher.p12 (for code signing, but its
// key only for encryption) and mismatched.p12 (a key with another key's
// certificate).
constexpr const char* kPassword = "pa55 w0rd'\"$";
void MakeCertificates(const fs::path& dir) {
  std::ofstream(dir / "ca.cnf") << "[ca]\ndefault_ca = test\n[test]\n"
                                << "database = " << (dir / "index.txt").string() << "\n"
                                << "new_certs_dir = " << dir.string() << "\n"
                                << "serial = " << (dir / "serial").string() << "\n"
                                << "default_md = sha256\npolicy = any\nunique_subject = no\n"
                                << "[any]\ncommonName = supplied\norganizationName = optional\n"
                                << "[codesign]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                                << "extendedKeyUsage = codeSigning\n"
                                << "[server]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                                << "extendedKeyUsage = serverAuth\n"
                                << "[encipher]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,keyEncipherment\n"
                                << "extendedKeyUsage = codeSigning\n";
  std::ofstream(dir / "index.txt");
  std::ofstream(dir / "serial") << "01\n";
  const std::string d = Quote(dir.string()) + "/";
  const std::string issue = "openssl ca -config " + d + "ca.cnf -batch -notext -cert " + d + "ca.crt -keyfile " + d +
                            "ca.key -in " + d + "vendor.csr";
  const std::string pkcs12 = "QB_P=" + Quote(kPassword) + " openssl pkcs12 -export -passout env:QB_P";
  const std::string commands[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d + "ca.crt -days 3650" +
          " -subj '/CN=Quillbox Test Root' -addext basicConstraints=critical,CA:TRUE" +
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req -newkey rsa:2048 -nodes -keyout " + d + "vendor.key -out " + d + "vendor.csr" +
          " -subj '/O=Stellix Test Vendor/CN=Stellix Test Vendor'",
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "other.key",
      issue + " -out " + d + "good.crt -extensions codesign -startdate 20000101000000Z -enddate 20991231000000Z",
      issue + " -out " + d + "expired.crt -extensions codesign -startdate 20000101000000Z -enddate 20010101000000Z",
      issue + " -out " + d + "server.crt -extensions server -startdate 20000101000000Z -enddate 20991231000000Z",
      issue + " -out " + d + "encipher.crt -extensions encipher -startdate 20000101000000Z -enddate 20991231000000Z",
      issue + " -out " + d + "future.crt -extensions codesign -startdate 20990101000000Z -enddate 20991231000000Z",
      pkcs12 + " -in " + d + "good.crt -inkey " + d + "vendor.key -certfile " + d + "ca.crt -out " + d + "good.p12",
      pkcs12 + " -in " + d + "expired.crt -inkey " + d + "vendor.key -out " + d + "expired.p12",
      pkcs12 + " -in " + d + "server.crt -inkey " + d + "vendor.key -out " + d + "server.p12",
      pkcs12 + " -in " + d + "encipher.crt -inkey " + d + "vendor.key -out " + d + "encipher.p12",
      pkcs12 + " -in " + d + "future.crt -inkey " + d + "vendor.key -out " + d + "future.p12",
      // openssl refuses to pair a key with a certificate of another key,
      // except as an extra certificate beside a key alone.
      pkcs12 + " -nocerts -inkey " + d + "other.key -certfile " + d + "good.crt -out " + d + "mismatched.p12",
  };
  for (const auto& command : commands) {
    const ToolResult r = RunTool(command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
  }
}

std::string SignEnvironment() { return "QB_SIGN_PASSWORD=" + Quote(kPassword); }

// The authority's certificate also stands for the time-stamp authorities,
// so that the check reads no system certificate store.
ToolResult Verify(const fs::path& program, const fs::path& certificates) {
  const std::string ca = Quote((certificates / "ca.crt").string());
  return RunTool("osslsigncode verify -CAfile " + ca + " -TSA-CAfile " + ca + " -in " + Quote(program.string()));
}

TEST(PackageSigning, SignedInTwoClonesVerifyBreakOnAByteAndAreIdentical) {
  const fs::path scratch = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  const fs::path certificates = scratch / "pki";
  fs::create_directories(certificates);
  MakeCertificates(certificates);
  const std::string sign = "--sign " + Quote((certificates / "good.p12").string());
  const fs::path first = MakePackageTree(scratch / "first clone", true);
  const fs::path second = MakePackageTree(scratch / "second", true);
  ToolResult r = RunPackage(first, SignEnvironment(), sign);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("signing as CN=Stellix Test Vendor, O=Stellix Test Vendor"));
  r = RunPackage(second, SignEnvironment(), sign);
  ASSERT_EQ(r.exitCode, 0) << r.output;

  const fs::path package = first / "out/package";
  const auto files = FolderContents(package);
  EXPECT_EQ(files.size(), 9u);
  EXPECT_TRUE(files == FolderContents(second / "out/package")) << "two signed builds differ";

  // The signing time is the commit's.
  const ToolResult commit = RunTool("git -C " + Quote(first.string()) + " log -1 --format=%ct");
  ASSERT_EQ(commit.exitCode, 0) << commit.output;
  const ToolResult when = RunTool("LC_ALL=C date -u -d @" + commit.output.substr(0, commit.output.find('\n')) +
                                  " '+%b %e %H:%M:%S %Y GMT'");
  for (const char* name : kPrograms) {
    SCOPED_TRACE(name);
    r = Verify(package / name, certificates);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("Signature verification: ok"));
    EXPECT_THAT(r.output, HasSubstr("CN=Stellix Test Vendor"));
    EXPECT_THAT(r.output, HasSubstr("Signing time: " + when.output.substr(0, when.output.find('\n'))));
    EXPECT_THAT(r.output, HasSubstr("Message digest algorithm  : SHA256"));
    // One changed byte of the code.
    Image image;
    std::string error, bytes = ReadBytes(package / name);
    ASSERT_TRUE(image.Parse(bytes, &error)) << error;
    bytes[image.sections()[0].rawOffset + 0x100] ^= 0x01;
    const fs::path changed = scratch / (std::string("changed ") + name);
    WriteBytes(changed, bytes);
    r = Verify(changed, certificates);
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("MISMATCH"));
  }
  // Against another authority the chain does not hold.
  const fs::path stranger = scratch / "stranger";
  fs::create_directories(stranger);
  r = RunTool("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote((stranger / "ca.key").string()) + " -out " +
              Quote((stranger / "ca.crt").string()) + " -days 30 -subj '/CN=Someone Else'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(Verify(package / kPrograms[0], stranger).exitCode, 0);

  r = RunTool("cd " + Quote(package.string()) + " && sha256sum -c SHA256SUMS");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ExpectPackageLoadsAtAnotherBase(package, true);
}

TEST(PackageSigning, ACertificateThatCannotSignStopsThePackageWithItsReason) {
  const fs::path scratch = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  const fs::path certificates = scratch / "pki";
  fs::create_directories(certificates);
  MakeCertificates(certificates);
  const fs::path tree = MakePackageTree(scratch / "tree", false);
  ToolResult r = RunPackage(tree, "", "");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto earlier = FolderContents(tree / "out/package");
  ASSERT_FALSE(earlier.empty());
  const std::string time = "SOURCE_DATE_EPOCH=1700000000 ";
  const auto p12 = [&](const char* name) { return "--sign " + Quote((certificates / name).string()); };
  const struct {
    const char* name;
    std::string environment, arguments;
    const char* message;
  } cases[] = {
      {"wrong password", time + "QB_SIGN_PASSWORD=guess", p12("good.p12"), "wrong password for "},
      {"no password", time, p12("good.p12"), "QB_SIGN_PASSWORD is not set"},
      {"expired", time + SignEnvironment(), p12("expired.p12"), "(CN=Stellix Test Vendor, O=Stellix Test Vendor) expired on Jan  1 00:00:00 2001 GMT"},
      {"not yet valid", time + SignEnvironment(), p12("future.p12"), "is not valid before Jan  1 00:00:00 2099 GMT"},
      {"not for code signing", time + SignEnvironment(), p12("server.p12"), "is not for code signing"},
      {"key not for signatures", time + SignEnvironment(), p12("encipher.p12"), "its key usage lacks Digital Signature"},
      {"key of another certificate", time + SignEnvironment(), p12("mismatched.p12"), "does not match its certificate"},
      {"not a PKCS#12 file", time + SignEnvironment(), p12("good.crt"), "is not a PKCS#12 file"},
      {"no such file", time + SignEnvironment(), p12("absent.p12"), "cannot be read"},
      {"no signing time", "SOURCE_DATE_EPOCH=yesterday " + SignEnvironment(), p12("good.p12"), "is not a number of seconds"},
      {"no file named", SignEnvironment(), "--sign", "--sign needs a certificate file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = RunPackage(tree, c.environment, c.arguments);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.message));
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr(kPassword)));
    EXPECT_TRUE(FolderContents(tree / "out/package") == earlier) << "the earlier package changed";
    for (const auto& entry : fs::directory_iterator(tree / "out")) {
      EXPECT_EQ(entry.path().filename().string().rfind("package.", 0), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace qb::pe
