// The install file beside the program, and the project folder read from it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "features/folders/folders.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_write_file(fuzz_scratch_dir() / "vorqagent.json", std::string_view(reinterpret_cast<const char*>(data), size));
  vorq::ProcessView view;
  view.executable = fuzz_scratch_dir() / "vorqagent";
  view.getenv = [](const char*) { return std::optional<std::string>(); };
  view.cwd = fuzz_scratch_dir();

  auto config = vorq::read_install_config(view);
  if (config) FUZZ_CHECK(!std::string_view(reinterpret_cast<const char*>(data), size).starts_with("\xEF\xBB\xBF"));
  // Always a path, whatever the file holds, and an absolute one while the
  // current folder is known.
  auto project = vorq::resolve_project_dir(view, fuzz_scratch_dir() / "code");
  FUZZ_CHECK(!project.empty());
  FUZZ_CHECK(project.is_absolute());
  return 0;
}
