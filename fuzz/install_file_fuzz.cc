// The install file beside the program, and the project folder read from it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "features/folders/folders.h"
#include "fuzz_check.h"

namespace {

const vorq::fs::path& scratch() {
  static const vorq::fs::path dir = [] {
    std::string pattern = (vorq::fs::temp_directory_path() / "vorq-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    return vorq::fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch() / "vorqagent.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vorq::ProcessView view;
  view.executable = scratch() / "vorqagent";
  view.getenv = [](const char*) { return std::optional<std::string>(); };
  view.cwd = scratch();

  auto config = vorq::read_install_config(view);
  if (config) FUZZ_CHECK(!std::string_view(reinterpret_cast<const char*>(data), size).starts_with("\xEF\xBB\xBF"));
  // Always a path, whatever the file holds.
  auto project = vorq::resolve_project_dir(view, scratch() / "code");
  FUZZ_CHECK(!project.empty());
  return 0;
}
