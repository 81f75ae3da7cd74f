/*
 * Fetches and checks updates through libcurl. https_get reads one address into memory within a
 * size cap and time limits. check_for_update tries each configured feed address in turn, and
 * choose_offer takes this platform's entry from the first feed that answers. download_update
 * fetches the archive, and verify_release checks its minisign signature and that the trusted
 * comment names the archive of the offered version. install_update verifies again before handing
 * the bytes to install_release, so download_and_install checks the same archive twice.
 */
#include "platform/updater.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/archive_install.h"
#include "platform/json_read.h"
#include "platform/url.h"

namespace vorq::platform {
namespace fs = std::filesystem;
namespace {

// Slower than this over a whole time limit counts as a stalled download.
constexpr long kStallBytesPerSecond = 1024;
// Passed to CURLOPT_MAXREDIRS: a chain of more redirects than this fails the request.
constexpr long kMaxRedirects = 5;

// curl_global_init must run once before any handle is used; call_once lets the first https_get,
// from whatever thread, do it while concurrent callers wait.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets unique_ptr free the easy handle on every return path of https_get.
struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Collects the body up to max bytes; too_large lets https_get tell a cap overrun from any other
// write error.
struct Sink {
  std::string body;
  std::size_t max = 0;
  bool too_large = false;
};

size_t write_to_sink(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Checked before appending, so body never exceeds max: with max 1048576 and 1048000 held, a
  // 1000-byte piece is refused whole.
  if (sink->body.size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

int check_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* deadline = static_cast<Deadline*>(user);
  if (std::chrono::steady_clock::now() < deadline->at) return 0;
  deadline->passed = true;
  return 1;  // makes curl stop with an abort
}

// Whole minutes read as minutes: 600 gives "10 minutes" and 60 gives "1 minute", while 90 gives
// "90 seconds" and 1 gives "1 second".
std::string duration_text(std::chrono::seconds d) {
  const long long n = d.count();
  if (n >= 60 && n % 60 == 0) return std::to_string(n / 60) + (n == 60 ? " minute" : " minutes");
  return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

// The file names a trusted comment vouches for: a "file:" field of the
// signing tool's form (fields apart by tabs or spaces), else the whole
// comment as scripts/package writes it.
std::vector<std::string_view> named_files(std::string_view comment) {
  std::vector<std::string_view> files;
  std::size_t start = 0;
  // With <=, an empty text, or one ending in a separator, yields a last empty field, which never
  // has the prefix.
  while (start <= comment.size()) {
    std::size_t end = comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(start, end - start);
    if (field.starts_with("file:")) files.push_back(field.substr(5));
    start = end + 1;
  }
  // The whole comment counts as a name only when no "file:" field was found and it holds no tab,
  // space or colon, so other fields of the signing tool are never taken for a file name.
  if (files.empty() && comment.find_first_of("\t :") == std::string_view::npos && !comment.empty())
    files.push_back(comment);
  return files;
}

}  // namespace

Result<std::string> https_get(const std::string& url, const HttpLimits& limits) {
  curl_ready();
  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) return fail("The network could not be used.");
  Sink sink;
  sink.max = limits.max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Redirects get the same protocol list, so with https_only set a redirect cannot leave https.
  const char* protocols = limits.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps curl from using signals for its timeouts, as these requests run on worker threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An HTTP status of 400 or more becomes a failure instead of a body returned as content.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_to_sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Lets curl refuse early when the server announces a larger size; the sink still enforces the
  // cap when no size is announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "VorqAgent-updater");
  // With a 30-second limit and whole false, the connect may take 30000 ms and the request aborts
  // once under 1024 bytes per second arrive for 30 seconds.
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limits.limit).count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  if (limits.whole) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  } else {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.limit.count()));
  }
  // A peer sending just above the stall rate would otherwise hold the request
  // for as long as the size cap allows: days. Checked in the progress call,
  // which curl makes about once a second even when nothing comes, so that this end is told apart
  // from the other time limits.
  Deadline deadline;
  if (!limits.whole && limits.deadline.count() > 0) {
    deadline.at = std::chrono::steady_clock::now() + limits.deadline;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &check_deadline);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &deadline);
  }
  CURLcode code = curl_easy_perform(c);
  // A cap overrun and a passed deadline both surface as curl errors, so they are tested before the
  // code to keep their own messages.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail(url + " answered with more than " + std::to_string(limits.max_bytes) + " bytes.");
  if (deadline.passed) return fail(url + " did not finish within " + duration_text(limits.deadline) + ".");
  if (code != CURLE_OK) return fail(url + " could not be read (" + (error[0] ? error : curl_easy_strerror(code)) + ").");
  return std::move(sink.body);
}

Result<Updater> build_updater(const UpdaterConfig& config, const SemVer& current, std::chrono::seconds limit) {
  if (config.endpoints.empty()) return fail("No update address is configured.");
  auto key = parse_minisign_key(config.pubkey);
  if (!key) return fail(key.error());
  std::error_code ec;
  // /proc/self/exe resolves to the running executable, so install_dir is its folder and program
  // its file name, whatever path started it.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail("The program's own folder could not be found.");
  return Updater{.endpoints = config.endpoints,
                 .key = *key,
                 .current = current,
                 .limit = limit,
                 .install_dir = exe.parent_path(),
                 .program = exe.filename().string()};
}

Result<std::optional<UpdateOffer>> choose_offer(const nlohmann::json& feed, const SemVer& current,
                                                std::string_view platform) {
  if (!feed.is_object()) return fail("The update feed is not a feed.");
  const std::string* version = string_at(feed, "version");
  if (!version) return fail("The update feed names no version.");
  auto offered = parse_semver(*version);
  if (!offered) return fail("The update feed's version \"" + *version + "\" is not a version.");
  // An offer equal to or older than the running version is an empty result, not a failure, and the
  // platform entry is not read.
  if (compare_semver(*offered, current) <= 0) return std::optional<UpdateOffer>();

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return fail("The update feed lists no platforms.");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return fail("The update feed has no entry for " + std::string(platform) + ".");
  const std::string* url = string_at(*entry, "url");
  const std::string* signature = string_at(*entry, "signature");
  if (!url || !signature) return fail("The update feed's entry for " + std::string(platform) + " is incomplete.");
  auto parsed = parse_url(*url);
  // Only an https download address passes.
  if (!parsed || parsed->scheme != "https") return fail("The update feed's download address is not an https address.");

  UpdateOffer offer{*version, std::nullopt, *url, *signature};
  if (const std::string* notes = string_at(feed, "notes")) offer.notes = *notes;
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const Updater& updater) {
  std::string last_error;
  // Only a failed request moves on to the next address; a feed that answers but does not parse or
  // choose ends the search.
  for (const std::string& endpoint : updater.endpoints) {
    auto text = https_get(endpoint, HttpLimits{updater.limit, true, kMaxFeedBytes});
    if (!text) {
      last_error = text.error();
      continue;
    }
    auto feed = parse_json_limited(*text);
    if (!feed) return fail("The update feed at " + endpoint + " is not valid JSON.");
    return choose_offer(*feed, updater.current, kUpdatePlatform);
  }
  return fail(last_error);
}

std::string release_archive_name(std::string_view version) {
  return "vorqagent-" + std::string(version) + "-" + kUpdatePlatform + ".tar.gz";
}

Status verify_release(const MinisignKey& key, const UpdateOffer& offer, std::string_view archive) {
  auto comment = verify_minisign(key, offer.signature, archive);
  if (!comment) return fail(comment.error());
  const std::string expected = release_archive_name(offer.version);
  const auto files = named_files(*comment);
  // Any one matching name suffices; otherwise the refusal names the first name found.
  for (std::string_view file : files) {
    if (file == expected) return {};
  }
  if (files.empty()) return fail("The update's signature does not name the release it belongs to.");
  return fail("The update's signature is for " + std::string(files.front()) + ", not for version " + offer.version +
              ".");
}

Result<std::string> download_update(const Updater& updater, const UpdateOffer& offer) {
  // whole is false, so the limit bounds connect time and stalls while download_deadline bounds the
  // whole transfer.
  HttpLimits limits{updater.limit, false, kMaxArchiveBytes};
  limits.deadline = updater.download_deadline;
  auto bytes = https_get(offer.url, limits);
  if (!bytes) return fail("The update could not be downloaded: " + bytes.error());
  // Verified before the bytes are returned, so download_update never gives back an archive that
  // failed the check.
  if (auto ok = verify_release(updater.key, offer, *bytes); !ok) return fail(ok.error());
  return bytes;
}

Status install_update(const Updater& updater, const UpdateOffer& offer, std::string_view archive) {
  if (auto ok = verify_release(updater.key, offer, archive); !ok) return fail(ok.error());
  return install_release(archive, updater.install_dir, updater.program);
}

Status download_and_install(const Updater& updater, const UpdateOffer& offer) {
  auto bytes = download_update(updater, offer);
  if (!bytes) return fail(bytes.error());
  return install_update(updater, offer, *bytes);
}

fs::path installed_program(const Updater& updater) { return updater.install_dir / updater.program; }

}  // namespace vorq::platform
