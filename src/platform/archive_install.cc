#include "platform/archive_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace vorq::platform {
namespace fs = std::filesystem;
namespace {

// A release tree is some tens of megabytes; these bound what a hostile
// archive could make the program write before it is refused.
constexpr la_int64_t kMaxUnpackedBytes = 1LL << 30;
constexpr std::size_t kMaxEntries = 100000;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string path;
  for (std::size_t i = from; i < to; ++i) {
    if (!path.empty()) path += '/';
    path += parts[i];
  }
  return path;
}

// What unpacking has put down so far, as paths below the top folder: the
// links, and every folder some link's target passes through on its way.
struct Unpacked {
  std::set<std::string> links;
  std::set<std::string> passed;
};

// Why a link's target, resolved from the folder `dir` (parts below the top
// folder), is refused; nothing when it stays inside. ".." after a real
// folder lands in that folder's parent, so the walk by parts is exact as
// long as no part it passes is a link: a target that passes through a link
// already unpacked is refused, and so is a link put down later where an
// earlier target passed. The last part may be a link; that link's own
// target was checked where it lies.
std::optional<std::string_view> link_refusal(std::string_view target, std::vector<std::string_view> dir,
                                             Unpacked& unpacked) {
  constexpr std::string_view kOutside = "links outside the archive's folder";
  if (target.empty() || target.front() == '/') return kOutside;
  const auto parts = path_parts(target);
  std::vector<std::string> passed;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (dir.empty()) return kOutside;
      dir.pop_back();
    } else {
      dir.push_back(parts[i]);
    }
    if (i + 1 == parts.size()) break;
    std::string here = joined(dir, 0, dir.size());
    if (unpacked.links.contains(here)) return "links through another link";
    passed.push_back(std::move(here));
  }
  unpacked.passed.insert(passed.begin(), passed.end());
  return std::nullopt;
}

// Errors of the disk rather than of the archive's content: these are named
// as the system names them.
bool is_disk_error(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
    case EACCES:
    case EPERM:
    case EFBIG:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::string refused(std::string_view path, std::string_view why) {
  return "The update archive was refused: the entry \"" + std::string(path) + "\" " + std::string(why) + ".";
}

// A failed write of an entry: a full or failing disk is named by its system
// reason, anything else libarchive refused by libarchive's text.
std::string not_written(archive* out, std::string_view path) {
  if (is_disk_error(archive_errno(out)))
    return "The update could not be written (" + std::string(std::strerror(archive_errno(out))) + ").";
  return refused(path, std::string("could not be written (") + archive_error_string(out) + ")");
}

Status unpack_entries(archive* in, archive* out, const fs::path& dest) {
  std::optional<std::string> top;
  Unpacked unpacked;
  la_int64_t total = 0;
  std::size_t count = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(std::string("The update archive could not be read (") + archive_error_string(in) + ").");
    if (++count > kMaxEntries) return fail("The update archive holds too many files.");

    const char* raw = archive_entry_pathname(entry);
    std::string path = raw ? raw : "";
    if (path.empty()) return fail("The update archive holds an entry without a name.");
    if (path.front() == '/') return fail(refused(path, "has an absolute path"));
    auto parts = path_parts(path);
    for (auto part : parts) {
      if (part == "..") return fail(refused(path, "leaves the archive's folder"));
    }
    if (parts.empty()) continue;
    if (!top) top = std::string(parts.front());
    if (parts.front() != *top) return fail(refused(path, "is outside the archive's top folder"));

    if (archive_entry_hardlink(entry)) return fail(refused(path, "is a hard link"));
    const auto type = archive_entry_filetype(entry);
    // parts[0] is the top folder.
    const std::string below_top = joined(parts, 1, parts.size());
    if (type == AE_IFLNK) {
      // The link sits in the folder of its last part; a link as the top
      // folder is refused below.
      const char* target = archive_entry_symlink(entry);
      if (parts.size() > 1) {
        if (!target) return fail(refused(path, "links outside the archive's folder"));
        if (unpacked.passed.contains(below_top))
          return fail(refused(path, "is a link where another link leads through"));
        if (auto why = link_refusal(target, {parts.begin() + 1, parts.end() - 1}, unpacked))
          return fail(refused(path, *why));
      }
      unpacked.links.insert(below_top);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(refused(path, "is not a file, folder or link"));
    }
    if (parts.size() == 1) {
      if (type != AE_IFDIR) return fail(refused(path, "is not a folder"));
      continue;
    }

    fs::path target = dest;
    for (std::size_t i = 1; i < parts.size(); ++i) target /= std::string(parts[i]);
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (type == AE_IFREG) {
      total += archive_entry_size(entry);
      if (total > kMaxUnpackedBytes) return fail("The update archive unpacks to more than its size limit.");
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) return fail(not_written(out, path));
    if (type == AE_IFREG) {
      const void* block;
      size_t size;
      la_int64_t offset;
      la_int64_t written = 0;
      while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
        written += static_cast<la_int64_t>(size);
        if (written > archive_entry_size(entry)) return fail(refused(path, "is larger than it says"));
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return fail(not_written(out, path));
      }
      if (r != ARCHIVE_EOF)
        return fail(std::string("The update archive could not be read (") + archive_error_string(in) + ").");
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) return fail(not_written(out, path));
  }
  if (!top) return fail("The update archive is empty.");
  return {};
}

// Staging and old folders are named ".{install folder}.new-{pid}-{n}" and
// ".{install folder}.old-{pid}-{n}", so that a later start can tell the
// ones a killed install left behind from those of an install still running.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// The pid in a sibling's name when it is one of the install's staging or old
// folders.
std::optional<pid_t> install_sibling_pid(std::string_view sibling, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  if (!sibling.starts_with(prefix)) return std::nullopt;
  sibling.remove_prefix(prefix.size());
  if (!sibling.starts_with("new-") && !sibling.starts_with("old-")) return std::nullopt;
  sibling.remove_prefix(4);
  const std::size_t dash = sibling.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(sibling.data(), sibling.data() + dash, pid);
  if (error != std::errc() || end != sibling.data() + dash || pid <= 0) return std::nullopt;
  const std::string_view counter = sibling.substr(dash + 1);
  if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return pid;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_leftovers_beside(const fs::path& dir) {
  const std::string name = dir.filename().string();
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string sibling = it->path().filename().string();
    if (auto pid = install_sibling_pid(sibling, name); pid && *pid != ::getpid() && process_is_gone(*pid))
      leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) fs::remove_all(leftover, ec);
}

// Writes a file's or folder's contents through to the disk.
Status flush(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return fail(std::strerror(error));
  return {};
}

// The swap below changes names only: after a power cut the new names could
// stand for files whose contents, or folders whose entries, never reached the
// disk. Every file and folder of the unpacked tree is written through first
// (links hold no contents of their own; their folder's flush keeps them).
Status flush_tree(const fs::path& root) {
  if (auto flushed = flush(root); !flushed) return flushed;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (auto flushed = flush(it->path()); !flushed) return flushed;
  }
  if (ec) return fail(ec.message());
  return {};
}

// Swaps the two folders in one step, so that a kill at any moment leaves
// `dir` whole, as the old or as the new tree. Some file systems cannot
// exchange: there the old tree is renamed away and the new one in, and a kill
// between the two renames leaves no `dir`.
Status swap_in(const fs::path& staging, const fs::path& dir, const fs::path& old) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return {};
  }
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
    return fail(std::error_code(error, std::generic_category()).message());
  std::error_code ec;
  fs::rename(dir, old, ec);
  if (ec) return fail(ec.message());
  fs::rename(staging, dir, ec);
  if (ec) {
    const std::string why = ec.message();
    std::error_code back;
    fs::rename(old, dir, back);
    return fail(why);
  }
  fs::remove_all(old, ec);
  return {};
}

}  // namespace

Status unpack_release(std::string_view archive_bytes, const fs::path& dest) {
  std::error_code ec;
  if (!fs::create_directory(dest, ec) || ec)
    return fail("The folder " + dest.string() + " could not be created (" +
                (ec ? ec.message() : std::string("it exists already")) + ").");
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  Status result;
  if (!in || !out) {
    result = fail("The update archive could not be read (out of memory).");
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // The checks above come first; these are libarchive's own second line:
    // no writing through a link, no "..".
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
      result = fail(std::string("The update archive could not be read (") + archive_error_string(in.get()) + ").");
    } else {
      result = unpack_entries(in.get(), out.get(), dest);
    }
    if (result && archive_write_close(out.get()) != ARCHIVE_OK) {
      const int error = archive_errno(out.get());
      result = fail("The update could not be written (" +
                    std::string(is_disk_error(error) ? std::strerror(error) : archive_error_string(out.get())) + ").");
    }
  }
  if (!result) fs::remove_all(dest, ec);
  return result;
}

Status install_release(std::string_view archive_bytes, const fs::path& install_dir, const std::string& program) {
  std::error_code ec;
  // Unpacking refuses to write through links, so the folder is named by its
  // real path.
  fs::path dir = fs::canonical(install_dir, ec);
  if (ec) return fail("The install folder " + install_dir.string() + " cannot be read (" + ec.message() + ").");
  const fs::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  auto cannot_write = [&](const std::string& why) {
    return fail("The install folder " + dir.string() + " cannot be written (" + why + ").");
  };
  if (::access(parent.c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK) != 0)
    return cannot_write(std::error_code(errno, std::generic_category()).message());

  // Leftovers of killed installs are removed first: each may be as large as
  // a release, and the disk may need the room.
  remove_leftovers_beside(dir);
  // A process that had this pid before may have left folders of these names
  // (they stay while this one runs): the next free pair is taken.
  fs::path staging, old;
  do {
    const std::string suffix = unique_suffix();
    staging = parent / ("." + name + ".new-" + suffix);
    old = parent / ("." + name + ".old-" + suffix);
  } while (fs::exists(fs::symlink_status(staging, ec)) || fs::exists(fs::symlink_status(old, ec)));
  if (auto unpacked = unpack_release(archive_bytes, staging); !unpacked) return unpacked;
  if (!fs::is_regular_file(staging / program, ec)) {
    fs::remove_all(staging, ec);
    return fail("The update archive does not hold the program " + program + ".");
  }
  if (auto flushed = flush_tree(staging); !flushed) {
    fs::remove_all(staging, ec);
    return fail("The update could not be written (" + flushed.error() + ").");
  }
  if (auto swapped = swap_in(staging, dir, old); !swapped) {
    fs::remove_all(staging, ec);
    return cannot_write(swapped.error());
  }
  // The swap itself lasts once the folder holding both names is on disk. The
  // new version is in place whatever this gives: a failure here is not one
  // of the install.
  (void)flush(parent);
  return {};
}

void remove_leftover_installs(const fs::path& install_dir) {
  std::error_code ec;
  const fs::path dir = fs::canonical(install_dir, ec);
  if (!ec) remove_leftovers_beside(dir);
}

}  // namespace vorq::platform
