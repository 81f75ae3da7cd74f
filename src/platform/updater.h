// The updater service: reads the release feed over https, picks the offer for
// this platform, downloads the release archive, verifies it against the
// configured minisign key and installs it over the folder the program runs
// from; then restarts the program through Platform::restart.
//
// The feed is one JSON document:
//   {"version": "1.0.4", "notes": "text or null (may be absent)",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz",
//                                   "signature": "<the .minisig file's text>"}}}
//
// The signature's trusted comment names the archive's file,
// vorqagent-<version>-linux-x86_64.tar.gz, either as the whole comment (as
// scripts/package writes it) or as a "file:" field (as the signing tool does
// by default). That name must carry the feed's version: the feed and the
// download address are not signed, so without it an older signed archive
// could be offered as any newer version.
//
// Every operation blocks its thread for at most the updater's time limit per
// request (the download: as connect time and as the longest stall) and may
// run on any thread but the event-loop thread; the download as a whole ends
// at the updater's download deadline. Failures are texts a user can read.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/minisign.h"
#include "platform/platform.h"

namespace vorq::platform {

// The platform name of the feed's entries for this build.
inline constexpr const char* kUpdatePlatform = "linux-x86_64";
// Neither the feed nor an archive may be larger.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;
inline constexpr std::size_t kMaxArchiveBytes = 256u << 20;
// The longest a whole download may take unless the caller sets another.
inline constexpr std::chrono::seconds kDefaultDownloadDeadline{10 * 60};

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // https address of the archive
  std::string signature;  // text of its minisign signature file
};

struct Updater {
  std::vector<std::string> endpoints;
  MinisignKey key;
  SemVer current;
  std::chrono::seconds limit{};
  // Bounds the whole archive download, however steadily the bytes come.
  std::chrono::seconds download_deadline = kDefaultDownloadDeadline;
  std::filesystem::path install_dir;  // the folder the program runs from
  std::string program;                // the program's file name inside it
};

// From the configured settings, the running version and a request time
// limit. Fails when the key or a setting is unusable or the program's own
// folder cannot be found.
Result<Updater> build_updater(const UpdaterConfig& config, const SemVer& current, std::chrono::seconds limit);

// The offer of a parsed feed for `platform`: nothing when its version is not
// strictly newer than `current`; a failure when the document is not a feed,
// its version is not a semantic version or it has no usable entry for
// `platform`.
Result<std::optional<UpdateOffer>> choose_offer(const nlohmann::json& feed, const SemVer& current,
                                                std::string_view platform);

// Reads the feed (the whole request bounded by the time limit) and chooses.
// The endpoints are tried in order; the first that answers decides.
Result<std::optional<UpdateOffer>> check_for_update(const Updater& updater);

// The file name a release archive of `version` has.
std::string release_archive_name(std::string_view version);

// Checks `archive` against the offer's signature with `key`, and that the
// signature's trusted comment names the release archive of the offer's
// version; a refusal says which.
Status verify_release(const MinisignKey& key, const UpdateOffer& offer, std::string_view archive);

// The archive's bytes, checked against the offer's signature.
Result<std::string> download_update(const Updater& updater, const UpdateOffer& offer);
// Verifies again (the bytes may come from anywhere) and installs.
Status install_update(const Updater& updater, const UpdateOffer& offer, std::string_view archive);
Status download_and_install(const Updater& updater, const UpdateOffer& offer);

// The program to start after an install.
std::filesystem::path installed_program(const Updater& updater);

// The operations as the updates feature uses them, so that its tests can
// stand in for the network. Defaults are the functions above.
struct UpdaterService {
  std::function<Result<Updater>(const UpdaterConfig&, const SemVer&, std::chrono::seconds)> build = build_updater;
  std::function<Result<std::optional<UpdateOffer>>(const Updater&)> check = check_for_update;
  std::function<Status(const Updater&, const UpdateOffer&)> download_and_install = platform::download_and_install;
  std::function<Result<std::string>(const Updater&, const UpdateOffer&)> download = download_update;
  std::function<Status(const Updater&, const UpdateOffer&, std::string_view)> install = install_update;
};

// An https GET into memory: redirects only to https, at most `max_bytes`.
// `whole` bounds the whole request; otherwise `limit` bounds the connection
// and the longest stall, and `deadline`, when set, the whole request.
struct HttpLimits {
  std::chrono::seconds limit{};
  bool whole = true;
  std::size_t max_bytes = 0;
  std::chrono::seconds deadline{};
  // Only the tests of these limits, against a plain loopback service, clear
  // this; every request of the updater is https.
  bool https_only = true;
};
Result<std::string> https_get(const std::string& url, const HttpLimits& limits);

}  // namespace vorq::platform
