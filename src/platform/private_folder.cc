#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vorq::platform {
namespace {

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string refused(const std::filesystem::path& dir, const std::string& why) {
  return "The folder " + dir.string() + " is not safe to use: " + why + ".";
}

std::string system_error(const std::filesystem::path& dir, const char* what, int e) {
  return "The folder " + dir.string() + " could not be " + what + " (" + std::strerror(e) + ").";
}

// Creates `dir` with mode 0700 and every missing folder above it the same way.
Status create_with_parents(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error(*it, "created", errno));
  }
  return {};
}

}  // namespace

Status claim_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error(dir, "created", errno));
  // Judged by what is there now, fresh or not: in a shared folder another
  // user may have put a folder, a link or a file under this name first.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(system_error(dir, "examined", errno));
  if (S_ISLNK(st.st_mode)) return fail(refused(dir, "it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return fail(refused(dir, "it is not a folder"));
  if (st.st_uid != ::geteuid())
    return fail(refused(dir, "it belongs to another user (user id " + std::to_string(st.st_uid) + ")"));
  if (st.st_mode & 077)
    return fail(refused(dir, "other users have access to it (mode " + mode_text(st.st_mode) + ", not 0700)"));
  return {};
}

Status make_private_folder(const std::filesystem::path& dir) {
  if (auto made = create_with_parents(dir); !made) return made;
  // Links are followed: the folder lies under this user's own home, where
  // only the user can have placed one.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(system_error(dir, "examined", errno));
  if (!S_ISDIR(st.st_mode)) return fail(refused(dir, "it is not a folder"));
  if (st.st_uid != ::geteuid())
    return fail(refused(dir, "it belongs to another user (user id " + std::to_string(st.st_uid) + ")"));
  // A folder left by an earlier version may be open to everyone.
  if ((st.st_mode & 077) && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return fail(system_error(dir, "made private", errno));
  return {};
}

}  // namespace vorq::platform
