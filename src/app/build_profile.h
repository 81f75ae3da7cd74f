// What the program and the tests' build of it differ in. Each program links
// exactly one definition of build_profile(): release_profile.cc into
// vorqagent, test_profile.cc into vorqagent_test. No option a build is
// configured with gives the program the tests' choices.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "app_context.h"

namespace vorq {

struct BuildProfile {
  // A minisign public key (base64 of the whole key file) the updater trusts
  // in place of the configured one.
  std::optional<std::string_view> updater_pubkey;
  // Deadlines of a whole update download in place of the configured ones.
  std::optional<std::chrono::seconds> boot_download_deadline;
  std::optional<std::chrono::seconds> command_download_deadline;
  // A variable whose value the engine is given as the inspector address of
  // the shell's own windows; none: they never serve an inspector.
  std::optional<std::string_view> inspector_variable;
  // The name the program goes by, in place of its file's name: its web data
  // folders are named after it.
  std::optional<std::string_view> program_name;
};

const BuildProfile& build_profile();

// The generated context with what the profile puts in its place.
void apply_build_profile(const BuildProfile& profile, AppContext& context);

// Removes the engine's inspector switches from the environment, before GTK
// or WebKit has read it, and sets the one the profile allows. Set in a
// user's session, as a web developer may have them, they would let any page
// on the machine script the Workspace, session cookie and all: the engine's
// HTTP inspector checks neither Host nor Origin.
void keep_inspector_off(const BuildProfile& profile);

}  // namespace vorq
