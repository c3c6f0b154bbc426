// share_resources IN OUT: writes IN to OUT with resources of equal bytes
// sharing one data block, and prints the sizes. Exit codes: 0 written,
// 1 the image could not be read or rewritten (OUT is then a plain copy),
// 2 bad usage.
#include <cstdio>
#include <fstream>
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
  return true;
}

bool WriteFile(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: share_resources IN.exe OUT.exe\n");
    return 2;
  }
  std::string file;
  if (!ReadFile(argv[1], &file)) {
    std::fprintf(stderr, "share_resources: cannot read %s\n", argv[1]);
    return 1;
  }
  qb::pe::Image image;
  std::string error;
  std::string shared;
  if (image.Parse(file, &error)) error = qb::pe::ShareEqualResources(image, &shared);
  if (!error.empty()) {
    std::fprintf(stderr, "share_resources: %s: %s; copied unchanged\n", argv[1], error.c_str());
    WriteFile(argv[2], file);
    return 1;
  }
  // Check the result before it replaces anything.
  qb::pe::Image check;
  if (!check.Parse(shared, &error) || check.resources().size() != image.resources().size()) {
    std::fprintf(stderr, "share_resources: the rewritten image does not read back (%s); copied unchanged\n",
                 error.c_str());
    WriteFile(argv[2], file);
    return 1;
  }
  for (std::size_t i = 0; i < image.resources().size(); ++i) {
    if (check.resources()[i].bytes != image.resources()[i].bytes) {
      std::fprintf(stderr, "share_resources: resource %zu changed in the rewrite; copied unchanged\n", i);
      WriteFile(argv[2], file);
      return 1;
    }
  }
  if (!WriteFile(argv[2], shared)) {
    std::fprintf(stderr, "share_resources: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("share_resources: %s: %zu bytes before, %zu after (%zu saved)\n", argv[2], file.size(),
              shared.size(), file.size() - shared.size());
  return 0;
}
