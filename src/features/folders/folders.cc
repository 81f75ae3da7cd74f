#include "features/folders/folders.h"

#include "core/text.h"
#include "platform/json_read.h"
#include "platform/small_file.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vorq {
namespace {

std::string_view trim_quotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

}  // namespace

ProcessView current_process(std::vector<std::string> args) {
  ProcessView p;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) p.executable = exe;
  p.args = std::move(args);
  p.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  fs::path cwd = fs::current_path(ec);
  if (!ec) p.cwd = cwd;
  return p;
}

std::optional<nlohmann::json> read_install_config(const ProcessView& p) {
  if (!p.executable || !p.executable->has_parent_path()) return std::nullopt;
  auto read = platform::read_small_regular_file(p.executable->parent_path() / "vorqagent.json");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // The JSON reader would skip a byte-order mark silently; the file counts as
  // unreadable with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return platform::parse_json_limited(text);
}

bool is_code_dir(const fs::path& dir) {
  return platform::is_file(dir / "main.py") && platform::is_file(dir / "launcher" / "desktop_host.py");
}

fs::path find_code_dir(const ProcessView& p) {
  auto config = read_install_config(p);
  const std::string* code = config ? platform::string_at(*config, "code") : nullptr;
  if (code && is_code_dir(*code)) return fs::path(*code);

  if (p.executable && p.executable->has_parent_path()) {
    fs::path exe_dir = p.executable->parent_path();
    if (platform::is_file(exe_dir / "uninstall.exe")) return exe_dir;
    fs::path dir = exe_dir;
    for (int i = 0; i < 8; ++i) {
      if (is_code_dir(dir)) return dir;
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  if (p.cwd && is_code_dir(*p.cwd)) return *p.cwd;
  return p.cwd ? *p.cwd : fs::path(".");
}

namespace {

// The search proper; its answer may still be relative.
fs::path project_dir_as_named(const ProcessView& p, const fs::path& code_dir) {
  for (std::size_t i = 0; i < p.args.size(); ++i) {
    if (p.args[i] != "--project") continue;
    if (i + 1 >= p.args.size()) break;
    // ASCII white space only: a no-break space or the like is part of the
    // path as given.
    std::string value(trim_ascii_white_space(trim_quotes(trim_ascii_white_space(p.args[i + 1]))));
    ++i;  // the value is consumed whatever it says
    if (!value.empty()) return fs::path(value);
  }
  if (p.getenv) {
    if (auto v = p.getenv("VORQ_PROJECT"); v && !v->empty() && is_valid_utf8(*v)) return fs::path(*v);
  }
  auto config = read_install_config(p);
  const std::string* project = config ? platform::string_at(*config, "project") : nullptr;
  if (project && !project->empty()) return fs::path(*project);
  return code_dir;
}

}  // namespace

fs::path resolve_project_dir(const ProcessView& p, const fs::path& code_dir) {
  fs::path named = project_dir_as_named(p, code_dir);
  // The desktop host runs in the code folder, not in this one: a relative
  // path would name another folder there. Lexically only, so that links in
  // the path stay as the user wrote them.
  if (named.is_relative() && p.cwd) return (*p.cwd / named).lexically_normal();
  return named;
}

}  // namespace vorq
