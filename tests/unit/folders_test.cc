/*
 * Unit tests pin down how the agent finds its code folder and its project folder from a view of
 * the process: its executable path, arguments, environment and current folder. Each test builds a
 * Fixture whose view feeds a private environment map and a temporary current folder into
 * is_code_dir, find_code_dir, read_install_config and resolve_project_dir. The install file
 * vorqagent.json beside the executable can name both folders. Malformed, oversized or non-regular
 * install files count as absent. find_code_dir's result is passed to resolve_project_dir as the
 * fallback, and every project folder these tests check comes back absolute.
 */
#include "features/folders/folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace vorq {
namespace {

using testing::TempDir;

// Creates exactly the two regular files that is_code_dir requires, so the folder counts as code;
// the files stay empty because only their existence is tested.
void make_code(const fs::path& dir) {
  fs::create_directories(dir / "launcher");
  std::ofstream(dir / "main.py") << "";
  std::ofstream(dir / "launcher" / "desktop_host.py") << "";
}

struct Fixture {
  TempDir tmp;
  std::map<std::string, std::string> env;
  // The getenv lambda captures this and reads env when it is called, so a view must not outlive
  // its Fixture, and changes to env after the view is built are still seen.
  ProcessView view(std::optional<fs::path> exe, std::vector<std::string> args = {}, std::optional<fs::path> cwd = {}) {
    ProcessView p;
    p.executable = std::move(exe);
    p.args = std::move(args);
    p.getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Without an explicit folder every view shares tmp/cwd, and it is created because some tests
    // put code in it before searching.
    p.cwd = cwd ? *cwd : tmp.path() / "cwd";
    fs::create_directories(*p.cwd);
    return p;
  }
  // Only the folder is created; the executable path itself never exists, and the tests need only
  // its parent.
  fs::path bin(const std::string& rel) {
    fs::create_directories(tmp.path() / rel);
    return tmp.path() / rel / "vorqagent";
  }
  // Writing again replaces the previous install file, which lets one test try several contents
  // against the same executable.
  void install_file(const fs::path& exe, const std::string& text) {
    std::ofstream(exe.parent_path() / "vorqagent.json", std::ios::binary) << text;
  }
};

TEST(IsCodeDir, NeedsBothFilesAsFiles) {
  Fixture f;
  fs::path d = f.tmp.path() / "code";
  EXPECT_FALSE(is_code_dir(d));
  fs::create_directories(d / "launcher");
  std::ofstream(d / "main.py") << "";
  EXPECT_FALSE(is_code_dir(d));
  // A folder with the right name fails the check, so the test recreates it as a file before
  // expecting success.
  fs::create_directories(d / "launcher" / "desktop_host.py");  // a folder does not count
  EXPECT_FALSE(is_code_dir(d));
  fs::remove(d / "launcher" / "desktop_host.py");
  std::ofstream(d / "launcher" / "desktop_host.py") << "";
  EXPECT_TRUE(is_code_dir(d));
}

TEST(FindCodeDir, SearchesUpToSevenFoldersAboveTheExecutable) {
  Fixture f;
  make_code(f.tmp.path() / "root");
  // From folder 7, root is seven parent steps up, the furthest the search reaches.
  EXPECT_EQ(find_code_dir(f.view(f.bin("root/1/2/3/4/5/6/7"))), f.tmp.path() / "root");
  // Eight levels below: out of reach, so the current folder is the fallback.
  auto p = f.view(f.bin("root/1/2/3/4/5/6/7/8"));
  // With folder 8, root is one step further away than the search goes, so the result is the empty
  // cwd, as the next line confirms.
  EXPECT_EQ(find_code_dir(p), *p.cwd);
  EXPECT_FALSE(is_code_dir(find_code_dir(p)));
}

TEST(FindCodeDir, InstallFileCodeWinsWhenItHoldsTheCode) {
  Fixture f;
  fs::path exe = f.bin("app");
  std::ofstream(exe.parent_path() / "uninstall.exe") << "";
  make_code(f.tmp.path() / "elsewhere");
  // The install file names a folder elsewhere that holds code; it wins over the executable's own
  // folder.
  f.install_file(exe, R"({"code": ")" + (f.tmp.path() / "elsewhere").string() + R"("})");
  EXPECT_EQ(find_code_dir(f.view(exe)), f.tmp.path() / "elsewhere");
  // A code folder without the code: the installed copy's own folder, hosted.
  f.install_file(exe, R"({"code": "/nonexistent"})");
  // Here the fallback is the executable's folder, not cwd, although that folder holds no code.
  EXPECT_EQ(find_code_dir(f.view(exe)), exe.parent_path());
  EXPECT_FALSE(is_code_dir(find_code_dir(f.view(exe))));
}

TEST(FindCodeDir, UnreadableInstallFilesAreAbsent) {
  static const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"code\": \"CODE\"}"},
      {"array", "[\"CODE\"]"},
      {"trailing text", "{\"code\": \"CODE\"} x"},
      {"two values", "{\"code\": \"CODE\"} {}"},
      {"code not a string", "{\"code\": 5}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    make_code(f.tmp.path() / "c");
    fs::path exe = f.bin("app");
    std::string text = c.text;
    // The CODE placeholder becomes the real code path, so each case fails only on its JSON shape
    // and never on a missing folder.
    if (auto at = text.find("CODE"); at != std::string::npos) text.replace(at, 4, (f.tmp.path() / "c").string());
    f.install_file(exe, text);
    auto p = f.view(exe);
    EXPECT_EQ(find_code_dir(p), *p.cwd);
  }
}

// Install files that are not small regular files, as an unlucky install or
// a hostile one leaves them: each counts as absent, and the search returns
// (a FIFO would block in open, /dev/zero would read forever, a folder threw).
TEST(FindCodeDir, InstallFilesThatAreNotSmallRegularFilesAreAbsent) {
  static const struct {
    const char* name;
    void (*make)(const fs::path& at);
  } kCases[] = {
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a FIFO without a writer", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"a 300 MB file (sparse)",
       [](const fs::path& at) {
         std::ofstream(at, std::ios::binary) << "{\"code\": \"/nowhere\"}";
         // resize_file extends the file sparsely, so 300 MB is reported without being written, and
         // the file still begins with valid JSON.
         fs::resize_file(at, 300ull * 1024 * 1024);
       }},
      {"a link to itself", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path exe = f.bin("app");
    // The code is beside the executable: found by the search once the
    // install file is passed over.
    make_code(exe.parent_path());
    c.make(exe.parent_path() / "vorqagent.json");
    auto p = f.view(exe);
    // An ignored install file also keeps its project entry out of play, so resolve_project_dir
    // below uses its fallback and makes it absolute from cwd.
    EXPECT_FALSE(read_install_config(p));
    EXPECT_EQ(find_code_dir(p), exe.parent_path());
    EXPECT_EQ(resolve_project_dir(p, "code"), *p.cwd / "code");
  }
}

TEST(FindCodeDir, AnInstallFileUpToOneMebibyteIsRead) {
  Fixture f;
  make_code(f.tmp.path() / "c");
  fs::path exe = f.bin("app");
  std::string text = "{\"code\": \"" + (f.tmp.path() / "c").string() + "\"}";
  // Spaces pad the file to exactly 1048576 bytes; trailing white space after the JSON is accepted,
  // so this size is the largest that is read.
  text.resize(1024 * 1024, ' ');
  f.install_file(exe, text);
  EXPECT_EQ(find_code_dir(f.view(exe)), f.tmp.path() / "c");
  // One more byte, even a space, puts the file over the limit, and the whole file is ignored.
  f.install_file(exe, text + " ");
  EXPECT_FALSE(read_install_config(f.view(exe)));
}

TEST(FindCodeDir, RelativeInstallCodeIsRelativeToTheCurrentFolder) {
  Fixture f;
  fs::path exe = f.bin("app");
  auto p = f.view(exe);
  make_code(*p.cwd / "rel");
  f.install_file(exe, R"({"code": "rel"})");
  fs::path old = fs::current_path();
  // The process's real current folder changes so the relative result names the real folder; it is
  // restored afterwards, and EXPECT_EQ does not return early, so the restore always runs.
  fs::current_path(*p.cwd);
  // The relative name from the install file is returned as written, not joined to cwd.
  EXPECT_EQ(find_code_dir(p), fs::path("rel"));
  fs::current_path(old);
}

TEST(FindCodeDir, CurrentFolderThenDot) {
  Fixture f;
  auto p = f.view(std::nullopt);
  make_code(*p.cwd);
  EXPECT_EQ(find_code_dir(p), *p.cwd);
  // With no executable and no current folder, "." is the last resort.
  p.cwd.reset();
  EXPECT_EQ(find_code_dir(p), fs::path("."));
}

TEST(ResolveProjectDir, CommandLine) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // empty: falls through to the code folder
  } kCases[] = {
      {"plain", {"--project", "/p"}, "/p"},
      {"quotes and spaces", {"--project", "  \" /my project \"  "}, "/my project"},
      {"only quotes, later one used", {"--project", "\"\"", "--project", "/second"}, "/second"},
      {"only spaces", {"--project", "   "}, ""},
      {"every ASCII white space, inside the quotes too", {"--project", "\t\v\f\r\n\"\r\n/p\v\"\f"}, "/p"},
      {"a no-break space is part of the path", {"--project", "\xC2\xA0/p\xC2\xA0"}, "\xC2\xA0/p\xC2\xA0"},
      {"last argument", {"x", "--project"}, ""},
      {"hidden as value", {"--project", "--hidden"}, "--hidden"},
      {"project as value is consumed", {"--project", "--project", "/x"}, "--project"},
      {"relative, from the current folder", {"--project", "proj"}, "proj"},
      {"relative with dots, made plain", {"--project", "./a/../proj/."}, "proj/"},
      {"relative going up", {"--project", "../proj"}, "../proj"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = f.view(std::nullopt, c.args);
    fs::path got = resolve_project_dir(p, "/code");
    // An empty want stands for the fallback "/code".
    fs::path want = c.want.empty() ? fs::path("/code") : fs::path(c.want);
    // Relative answers are joined to cwd and normalized, so "./a/../proj/." becomes cwd/proj/ with
    // a trailing separator.
    if (want.is_relative()) want = (*p.cwd / want).lexically_normal();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(got.is_absolute()) << got;
  }
}

// The desktop host runs in the code folder; a project folder left relative
// would name another folder there than the shell's.
TEST(ResolveProjectDir, ARelativeFolderIsMadeAbsoluteFromTheCurrentFolder) {
  Fixture f;
  fs::path exe = f.bin("app");
  fs::path cwd = f.tmp.path() / "elsewhere";
  fs::path code = f.tmp.path() / "code";
  make_code(code);
  f.install_file(exe, R"({"code": ")" + code.string() + R"(", "project": "from-file"})");
  // Links in the current folder's path are kept, not resolved.
  fs::create_directories(cwd);
  // cwd is reached through a symlink, and expected results use the link's path, not its target.
  fs::create_directory_symlink(cwd, f.tmp.path() / "link");
  fs::path linked = f.tmp.path() / "link";

  static const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;
    const char* want;  // below the current folder
  } kCases[] = {
      {"command line", {"--project", "relproj"}, std::nullopt, "relproj"},
      {"environment", {}, "from-env", "from-env"},
      {"environment of spaces, used as written", {}, "  ", "  "},
      {"install file", {}, std::nullopt, "from-file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // env persists across iterations in this shared Fixture, so each case must set or erase
    // VORQ_PROJECT itself.
    if (c.env) {
      f.env["VORQ_PROJECT"] = *c.env;
    } else {
      f.env.erase("VORQ_PROJECT");
    }
    auto p = f.view(exe, c.args, linked);
    fs::path code_dir = find_code_dir(p);
    EXPECT_EQ(code_dir, code);
    fs::path project = resolve_project_dir(p, code_dir);
    // Precedence is command line, then environment, then install file, and each result sits below
    // the linked cwd.
    EXPECT_EQ(project, linked / c.want);
  }
  // Nothing names one: the code folder, already absolute, as it is.
  f.env.erase("VORQ_PROJECT");
  f.install_file(exe, R"({"code": ")" + code.string() + R"("})");
  // Rewriting the install file drops its project entry, so the code folder comes back unchanged.
  EXPECT_EQ(resolve_project_dir(f.view(exe, {}, linked), code), code);
  // A relative code folder given as the fallback is made absolute as well.
  EXPECT_EQ(resolve_project_dir(f.view(exe, {}, linked), "rel"), linked / "rel");
}

TEST(ResolveProjectDir, EnvironmentThenInstallFileThenCode) {
  Fixture f;
  fs::path exe = f.bin("app");
  f.install_file(exe, R"({"project": "/from-file"})");
  // An empty variable counts as unset, so the install file's project is used.
  f.env["VORQ_PROJECT"] = "";
  EXPECT_EQ(resolve_project_dir(f.view(exe), "/code"), "/from-file");
  f.env["VORQ_PROJECT"] = "   ";
  // Unlike the command line, spaces from the environment are not trimmed: "   " becomes a folder
  // of that name under cwd.
  EXPECT_EQ(resolve_project_dir(f.view(exe), "/code"), f.tmp.path() / "cwd" / "   ");
  f.env["VORQ_PROJECT"] = "/from-env";
  EXPECT_EQ(resolve_project_dir(f.view(exe, {"--project", "/cli"}), "/code"), "/cli");
  EXPECT_EQ(resolve_project_dir(f.view(exe), "/code"), "/from-env");
  f.env.erase("VORQ_PROJECT");
  // An empty string, a number, null or a non-object all fall through to the code folder.
  for (const char* bad : {R"({"project": ""})", R"({"project": 3})", R"({"project": null})", "[1]"}) {
    SCOPED_TRACE(bad);
    f.install_file(exe, bad);
    EXPECT_EQ(resolve_project_dir(f.view(exe), "/code"), "/code");
  }
}

}  // namespace
}  // namespace vorq
