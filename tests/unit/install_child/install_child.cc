// Installs a release archive file over a folder and prints the outcome, for
// the unit tests that kill an install part-way (with kill_at_call preloaded).
//   install_child <archive file> <install folder> <program>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/archive_install.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string archive{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto installed = vorq::platform::install_release(archive, argv[2], argv[3]);
  std::puts(installed ? "installed" : installed.error().c_str());
  return installed ? 0 : 1;
}
