// qb_attach_resources PROGRAM SCRIPT.rc
// Appends the RCDATA resources and string tables of a resource script to a
// host program, where the simulated Resources port finds them.

#include <cstdio>
#include <string>

#include "resource_table.h"
#include "state.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qb_attach_resources PROGRAM SCRIPT.rc\n");
    return 2;
  }
  std::string script;
  if (!qb::sim::ReadHostFile(argv[2], &script)) {
    std::fprintf(stderr, "qb_attach_resources: cannot read %s\n", argv[2]);
    return 1;
  }
  std::string base = argv[2];
  std::size_t slash = base.rfind('/');
  base = slash == std::string::npos ? "." : base.substr(0, slash);
  qb::sim::ResourceTable table;
  std::string error;
  if (!qb::sim::ParseResourceScript(script, base, &table, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
    return 1;
  }
  if (!qb::sim::AppendResourceTable(argv[1], table, &error)) {
    std::fprintf(stderr, "qb_attach_resources: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
