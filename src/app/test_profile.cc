// The tests' build of the program. It trusts the tests' update key, whose
// secret half lies in tests/updater to sign the archives the tests serve;
// its download deadlines are short enough for the end-to-end tests to wait
// one out and long enough for a release archive over loopback; and the tests
// read its windows through the engine's inspector, on the address they give
// in VORQ_TEST_INSPECTOR_HTTP_SERVER (anyone on the machine could then script
// the pages, so only this build has it).
#include "app/build_profile.h"
#include "test_update_key.h"

namespace vorq {

const BuildProfile& build_profile() {
  static const BuildProfile profile{
      .updater_pubkey = kTestUpdateKey,
      .boot_download_deadline = std::chrono::seconds(20),
      .command_download_deadline = std::chrono::seconds(30),
      .inspector_variable = "VORQ_TEST_INSPECTOR_HTTP_SERVER",
      // The program's own data folders, as the tests check them.
      .program_name = "vorqagent",
  };
  return profile;
}

}  // namespace vorq
