#include "platform/archive_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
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

// A link target, read from the folder `depth` levels below the tree's top,
// must not climb above the top or start at the root.
bool link_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  long level = static_cast<long>(depth);
  for (std::string_view part : path_parts(target)) {
    level += part == ".." ? -1 : 1;
    if (level < 0) return false;
  }
  return true;
}

std::string refused(std::string_view path, std::string_view why) {
  return "The update archive was refused: the entry \"" + std::string(path) + "\" " + std::string(why) + ".";
}

Status unpack_entries(archive* in, archive* out, const fs::path& dest) {
  std::optional<std::string> top;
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
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // parts[0] is the top folder; the link sits in the folder of its last part.
      if (!target || !link_stays_inside(target, parts.size() - 2))
        return fail(refused(path, "links outside the archive's folder"));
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
    if (archive_write_header(out, entry) != ARCHIVE_OK)
      return fail(refused(path, std::string("could not be written (") + archive_error_string(out) + ")"));
    if (type == AE_IFREG) {
      const void* block;
      size_t size;
      la_int64_t offset;
      la_int64_t written = 0;
      while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
        written += static_cast<la_int64_t>(size);
        if (written > archive_entry_size(entry)) return fail(refused(path, "is larger than it says"));
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
          return fail(refused(path, std::string("could not be written (") + archive_error_string(out) + ")"));
      }
      if (r != ARCHIVE_EOF)
        return fail(std::string("The update archive could not be read (") + archive_error_string(in) + ").");
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK)
      return fail(refused(path, std::string("could not be written (") + archive_error_string(out) + ")"));
  }
  if (!top) return fail("The update archive is empty.");
  return {};
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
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
    if (result && archive_write_close(out.get()) != ARCHIVE_OK)
      result = fail(std::string("The update could not be written (") + archive_error_string(out.get()) + ").");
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

  const std::string suffix = unique_suffix();
  const fs::path staging = parent / ("." + name + ".new-" + suffix);
  const fs::path old = parent / ("." + name + ".old-" + suffix);
  if (auto unpacked = unpack_release(archive_bytes, staging); !unpacked) return unpacked;
  if (!fs::is_regular_file(staging / program, ec)) {
    fs::remove_all(staging, ec);
    return fail("The update archive does not hold the program " + program + ".");
  }

  fs::rename(dir, old, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove_all(staging, ec);
    return cannot_write(why);
  }
  fs::rename(staging, dir, ec);
  if (ec) {
    const std::string why = ec.message();
    std::error_code back;
    fs::rename(old, dir, back);
    fs::remove_all(staging, back);
    return cannot_write(why);
  }
  fs::remove_all(old, ec);
  return {};
}

}  // namespace vorq::platform
