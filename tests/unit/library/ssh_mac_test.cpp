// Scripts run on another computer through /usr/bin/ssh against a real
// sshd: what each way of ending gives the user, and what never reaches ssh.
#include "library/ssh_mac.h"

#include "support/processes.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/test_run_scope.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using Outcome = std::expected<std::string, std::string>;

// Starts with a space because it is joined straight onto the computer's name, as in "Your Studio
// mac is not answering."
constexpr std::string_view kNotAnswering =
    " is not answering. It may be asleep, or Tailscale may be off on it or on this computer.";

// Readable in a failure: "output: ..." or "error: ...".
std::string shown(const Outcome& outcome) {
    // The prefix keeps an output and an error with the same words from comparing as equal.
    return outcome ? "output: " + *outcome : "error: " + outcome.error();
}

// 1,048,576 bytes, the same number that one road below asks `head -c` for, so that road fills the
// bound exactly.
constexpr std::size_t kOutputLimit = 1024 * 1024;

// The whole output as it came, or the sentence.
std::optional<Outcome> run_on(Runtime& runtime, std::string host, std::string script, std::string args,
                              unsigned limit = 10) {
    // Shared with the callback, so the text stays alive even if the wait below gives up while the
    // run is still going and sending output.
    auto out = std::make_shared<std::string>();
    MacScript run{.host = std::move(host),
                  .script = std::move(script),
                  .args = std::move(args),
                  .timeout_secs = limit,
                  .output_limit = kOutputLimit,
                  .on_output = [out](std::string_view piece) { out->append(piece); }};
    auto ran = testing::run_task(runtime, ssh_mac(std::move(run)));
    // An empty result means that the run did not finish for the test at all, which callers assert
    // on separately from an error sentence. On an error, whatever output had already arrived is
    // dropped.
    if (!ran) return std::nullopt;
    if (!*ran) return Outcome(std::unexpected(ran->error()));
    return Outcome(*out);
}

TEST(SshMac, every_way_a_run_ends_is_the_output_or_one_sentence_naming_the_computer) {
    QV_IN_OWN_MOUNT_NAMESPACE();
    TempDir root;
    testing::Sshd sshd(root.path());
    ASSERT_EQ(sshd.error(), "");
    const fs::path home = sshd.home();
    const fs::path proxy_pid = root.path() / "proxy.pid";
    const fs::path touched = root.path() / "touched";
    // Nothing listens on this port, so a connection to it is refused at once instead of timing
    // out.
    const int closed_port = testing::free_loopback_port();
    // The hosts differ in one thing each: a closed port, a key that sshd does not accept, an empty
    // list of known hosts, or a proxy that never speaks. The names matter too, since the sentences
    // are built from them: `studio-mac` becomes "Studio mac" and `mac-off` becomes "Mac off".
    testing::write_bytes(home / ".ssh/config",
                         sshd.host_block("studio-mac") +
                             "Host mac-off\n  HostName 127.0.0.1\n  Port " + std::to_string(closed_port) + "\n" +
                             sshd.host_block("mac-stranger", "  IdentityFile " + sshd.stranger_key().string() +
                                                                 "\n  IdentitiesOnly yes\n") +
                             sshd.host_block("mac-unknown", "  UserKnownHostsFile " +
                                                                sshd.no_known_hosts().string() + "\n") +
                             sshd.host_block("mac-asleep", "  ProxyCommand sh -c 'echo $$ > " + proxy_pid.string() +
                                                               "; exec sleep 60'\n"));

    struct Road {
        const char* what;
        std::string host;
        std::string script;
        std::string args;
        // Holds either the exact output or the exact sentence shown to the user.
        Outcome expected;
        // Refused here: ssh never starts, so sshd sees no login.
        bool refused_here = false;
        unsigned limit = 10;
        bool test_run = false;
    };
    // In the first road the words "local_a-1.b 42" arrive as two parameters after `$0`, which is
    // `sh`, and the missing newline after "tail" shows that output is passed on untouched.
    // Statuses 3, 4 and 5 have fixed sentences of their own. For other failures the error output
    // decides: a network word in any line, or no text at all, means not answering; otherwise the
    // first line that is not blank is quoted, trimmed.
    const Road roads[] = {
        {"status 0 gives the output, the words as parameters", "studio-mac",
         "printf '%s\\n' \"$0\" \"$@\"; printf 'tail'", "local_a-1.b 42", Outcome("sh\nlocal_a-1.b\n42\ntail")},
        {"status 0 with no output and no words", "studio-mac", "exit 0", "", Outcome("")},
        {"output of exactly the bound", "studio-mac", "head -c 1048576 /dev/zero", "", Outcome(std::string(kOutputLimit, '\0'))},
        {"output past the bound, which ssh would send on and on", "studio-mac", "exec yes", "",
         std::unexpected("Your Studio mac sent an answer that could not be read")},
        {"a flood of error output still gives its first line", "studio-mac",
         "echo 'jq: error: first' >&2; yes 'more' | head -c 5000000 >&2; exit 2", "",
         std::unexpected("Your Studio mac could not be read: jq: error: first")},
        {"status 3", "studio-mac", "echo ignored; exit 3", "",
         std::unexpected("Your Studio mac needs a newer macOS before its chats can be read.")},
        {"status 4", "studio-mac", "exit 4", "local_x", std::unexpected("That chat is not on your Studio mac any more")},
        {"status 5", "studio-mac", "exit 5", "", std::unexpected("This chat has no messages yet")},
        {"another status names the first error line, trimmed", "studio-mac",
         "printf ' \\r\\n\\n  jq: error: broken  \\r\\nmore\\n' >&2; exit 2", "",
         std::unexpected("Your Studio mac could not be read: jq: error: broken")},
        {"another status with no error output", "studio-mac", "exit 1", "",
         std::unexpected("Your Studio mac" + std::string(kNotAnswering))},
        {"a network word in a later error line", "studio-mac", "echo first >&2; echo 'Connection reset' >&2; exit 1",
         "", std::unexpected("Your Studio mac" + std::string(kNotAnswering))},
        {"a closed port", "mac-off", "exit 0", "", std::unexpected("Your Mac off is on, but Remote Login is off on it.")},
        {"a key sshd does not know", "mac-stranger", "exit 0", "",
         std::unexpected("Your Mac stranger did not let this computer in. Its Remote Login needs this computer's key.")},
        {"a host key ssh does not know", "mac-unknown", "exit 0", "",
         std::unexpected("Your Mac unknown could not be read: Host key verification failed."),
         true},
        {"no end within the limit", "mac-asleep", "exit 0", "", std::unexpected("Your Mac asleep" + std::string(kNotAnswering)),
         true, 1},
        {"a host that is not listed", "mac-nowhere", "exit 0", "",
         std::unexpected("Quorvane does not know that computer"), true},
        {"an option as the host", "-oProxyCommand=touch " + touched.string(), "exit 0", "",
         std::unexpected("Quorvane does not know that computer"), true},
        {"a listed host in a test run", "studio-mac", "exit 0", "",
         std::unexpected("Quorvane does not know that computer"), true, 10, true},
    };
    Runtime runtime;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        testing::TestRunScope hidden(road.test_run);
        // Read afresh for each road, because earlier roads that reached sshd have already raised
        // the count.
        const std::size_t logins = sshd.logins();
        const auto outcome = run_on(runtime, road.host, road.script, road.args, road.limit);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(shown(*outcome), shown(road.expected));
        // Checks that no login was added. That also holds for the unknown host key and the silent
        // proxy, where the attempt ends before anyone is logged in.
        if (road.refused_here) {
            EXPECT_EQ(sshd.logins(), logins);
        }
    }
    // The host given as an option names a command that would create this file, had ssh ever read
    // it as an option.
    EXPECT_FALSE(fs::exists(touched));

    // The proxy of the user's configuration died with ssh's group.
    std::ifstream pid_file(proxy_pid);
    // The proxy's shell writes its own process id and then replaces itself with `sleep` through
    // `exec`, so the id still belongs to the sleeping process. Its 60 seconds far outlast the
    // road's limit of 1 second, so an early end means that it was killed.
    pid_t proxy = 0;
    ASSERT_TRUE(pid_file >> proxy) << "the proxy command never ran";
    EXPECT_TRUE(testing::ends_within(proxy));
}

TEST(SshMac, words_the_remote_shell_would_split_otherwise_never_reach_ssh) {
    QV_IN_OWN_MOUNT_NAMESPACE();
    TempDir root;
    testing::Sshd sshd(root.path());
    ASSERT_EQ(sshd.error(), "");
    testing::write_bytes(sshd.home() / ".ssh/config", sshd.host_block("studio-mac"));
    // Covers shell operators and substitutions, a doubled, leading or trailing space, a tab, a
    // newline and a letter outside ASCII. The remote shell would run some of these and split
    // others differently: "local_x  42" would lose one of its spaces.
    const char* refused[] = {"local_x;touch made", "local_x  42", " local_x", "local_x ", "$(touch made)",
                             "`touch made`", "local_x|touch made", "a\tb", "local_\xc3\xa9", "a\nb"};
    Runtime runtime;
    for (const char* args : refused) {
        SCOPED_TRACE(args);
        const auto outcome = run_on(runtime, "studio-mac", "touch ran", args);
        ASSERT_TRUE(outcome);
        // The same sentence as for status 4, though here no script has run to report it.
        EXPECT_EQ(shown(*outcome), "error: That chat is not on your Studio mac any more");
    }
    // This sshd is new and each run so far was refused, so the count must still be zero and not
    // merely unchanged.
    EXPECT_EQ(sshd.logins(), 0u);
    EXPECT_FALSE(fs::exists(sshd.home() / "made"));
    EXPECT_FALSE(fs::exists(sshd.home() / "ran"));

    // Without ssh at its fixed place nothing is looked for on PATH.
    testing::write_program(root.path() / "ssh", "#!/bin/sh\ntouch " + (root.path() / "found").string() + "\n");
    // The only folder on PATH now holds a program named `ssh` that leaves a file when run, so any
    // search by name would be noticed.
    ScopedEnv path("PATH", root.path().c_str());
    // Covers the real program with something that cannot be executed. The mount is made inside the
    // test's own mount namespace, so the rest of the system keeps its ssh.
    ASSERT_EQ(::mount("/dev/null", kSshProgram.c_str(), nullptr, MS_BIND, nullptr), 0);
    // The result is stored and the mount removed before anything is asserted, because a failed
    // `ASSERT_TRUE` returns at once and would leave ssh covered.
    const auto outcome = run_on(runtime, "studio-mac", "exit 0", "");
    ::umount2(kSshProgram.c_str(), MNT_DETACH);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(shown(*outcome), "error: This computer has no ssh, so your other computers cannot be reached");
    EXPECT_FALSE(fs::exists(root.path() / "found"));
}

}  // namespace
}  // namespace qv
