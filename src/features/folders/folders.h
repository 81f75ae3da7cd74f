// Finding the assistant's code folder and the user's project folder.
// Stateless: every call reads the file system, the environment, the command
// line and the install file afresh, so the set-up hook and each boot may call
// these at the same time from different threads.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorq {

namespace fs = std::filesystem;

// What the search reads of the process. `current_process()` gives the real
// values; tests build their own.
struct ProcessView {
  std::optional<fs::path> executable;  // real path of the running program
  std::vector<std::string> args;       // arguments after the program path
  std::function<std::optional<std::string>(const char*)> getenv;
  std::optional<fs::path> cwd;
};

ProcessView current_process(std::vector<std::string> args);

// The install file `vorqagent.json` beside the executable, when it is exactly
// one JSON value (no byte-order mark, nothing but white space around it).
std::optional<nlohmann::json> read_install_config(const ProcessView& p);

// True when `main.py` and `launcher/desktop_host.py` exist as files.
bool is_code_dir(const fs::path& dir);

// Always gives a path; one that fails is_code_dir means hosted mode.
fs::path find_code_dir(const ProcessView& p);

// Always gives a path: --project, VORQ_PROJECT, the install file's project,
// else the code folder. A relative one is made absolute here, from the
// current folder (when it is known), so the shell and the desktop host, which
// runs in the code folder, name the same folder.
fs::path resolve_project_dir(const ProcessView& p, const fs::path& code_dir);

}  // namespace vorq
