// share_resources IN OUT [--rcdata NUMBER FILE]...: writes IN to OUT with
// resources of equal bytes sharing one data block, the raw-data resources
// named by --rcdata carrying the bytes of FILE instead (the signed copies of
// the programs a signed package embeds), and prints the sizes. Exit codes:
// 0 written, 1 the image could not be read or rewritten (OUT is then a plain
// copy when nothing was to be replaced, and not written otherwise), 2 bad
// usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "testbed/wine/pe/pe_image.h"

namespace {

bool ReadFile(const char* path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *bytes = s.str();
  return static_cast<bool>(in) || in.eof();
}

bool WriteFile(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

int Usage() {
  std::fprintf(stderr, "usage: share_resources IN.exe OUT.exe [--rcdata NUMBER FILE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::map<std::uint16_t, std::string> rcdata;
  for (int i = 3; i < argc; i += 3) {
    if (std::string(argv[i]) != "--rcdata" || i + 2 >= argc) return Usage();
    char* end = nullptr;
    const unsigned long number = std::strtoul(argv[i + 1], &end, 10);
    if (*argv[i + 1] == '\0' || *end != '\0' || number == 0 || number > 0xFFFF) return Usage();
    if (!ReadFile(argv[i + 2], &rcdata[static_cast<std::uint16_t>(number)])) {
      std::fprintf(stderr, "share_resources: cannot read %s\n", argv[i + 2]);
      return 1;
    }
  }
  std::string file;
  if (!ReadFile(argv[1], &file)) {
    std::fprintf(stderr, "share_resources: cannot read %s\n", argv[1]);
    return 1;
  }
  // Without replacements a failure still leaves a working program behind;
  // with them, a plain copy would carry the wrong programs.
  auto fail = [&](const std::string& why) {
    if (rcdata.empty()) {
      std::fprintf(stderr, "share_resources: %s: %s; copied unchanged\n", argv[1], why.c_str());
      WriteFile(argv[2], file);
    } else {
      std::fprintf(stderr, "share_resources: %s: %s; nothing written\n", argv[1], why.c_str());
    }
    return 1;
  };
  qb::pe::Image image;
  std::string error;
  std::string shared;
  if (image.Parse(file, &error)) error = qb::pe::RewriteResources(image, rcdata, &shared);
  if (!error.empty()) return fail(error);
  // Check the result before it replaces anything.
  qb::pe::Image check;
  if (!check.Parse(shared, &error) || check.resources().size() != image.resources().size()) {
    return fail("the rewritten image does not read back (" + error + ")");
  }
  if (const auto faults = qb::pe::LayoutFaults(check); !faults.empty()) {
    return fail("the rewritten image would not load: " + faults[0]);
  }
  for (std::size_t i = 0; i < image.resources().size(); ++i) {
    const qb::pe::Resource& r = image.resources()[i];
    const bool replaced = r.type.name.empty() && r.type.number == qb::pe::kRtRcdata && r.name.name.empty() &&
                          rcdata.count(r.name.number);
    if (check.resources()[i].bytes != (replaced ? rcdata.at(r.name.number) : r.bytes)) {
      return fail("resource " + std::to_string(i) + " changed in the rewrite");
    }
  }
  if (!WriteFile(argv[2], shared)) {
    std::fprintf(stderr, "share_resources: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("share_resources: %s: %zu bytes before, %zu after\n", argv[2], file.size(), shared.size());
  return 0;
}
