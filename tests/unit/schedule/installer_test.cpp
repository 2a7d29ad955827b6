/*
 * Runs the updater against a throwaway installed copy at version 0.4.0, with zip archives built
 * and signed on the spot. A typical test builds a request, spoils one part of it or replaces its
 * rename step, installs, and then checks the error text, the program now in place and what is left
 * on disk. The signature covers the archive's bytes, so a test that alters the archive must sign
 * it again to reach the later checks. Two further tests call the unpacking and the removal of
 * paths directly.
 */
#include "schedule/installer.h"

#include "update_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::bundle_entries;
using testing::InstalledCopy;
using testing::read_text;
using testing::TestSigner;
using testing::write_zip;
using testing::ZipEntry;

// 1 MiB, 1,048,576 bytes: small enough that a test can pass the unpack limit with little data.
constexpr std::uint64_t kSmallLimit = 1 << 20;

// Rewrites the zip's headers so that the file `name` claims `size` bytes
// unpacked, whatever it really inflates to.
void claim_size(const fs::path& archive, const std::string& name, std::uint32_t size) {
    std::string bytes = read_text(archive);
    // Copies the two bytes out because header fields in a zip need not be aligned. Zip numbers are
    // little-endian, so this and the size written below fit a little-endian machine.
    auto field16 = [&](std::size_t at) {
        std::uint16_t value = 0;
        std::memcpy(&value, bytes.data() + at, 2);
        return std::size_t(value);
    };
    // The length must match as well, so a longer name that merely begins with `name` is not taken
    // for it.
    auto names = [&](std::size_t at, std::size_t length) { return bytes.compare(at, length, name) == 0 && length == name.size(); };
    // The offset of the matching local header while its data descriptor is still awaited,
    // otherwise npos. It keeps the descriptors of other files unchanged.
    std::size_t local = std::string::npos;
    // Looks for signatures at each byte instead of walking the records. A central header has 46
    // fixed bytes and a local one 30, so the bound keeps each fixed field inside the string.
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        if (bytes.compare(at, 4, "PK\3\4") == 0 && names(at + 30, field16(at + 26))) {
            std::memcpy(bytes.data() + at + 22, &size, 4);
            local = at;
        } else if (bytes.compare(at, 4, "PK\7\10") == 0 && local != std::string::npos) {
            // The descriptor holds its signature, the checksum and the packed size, 4 bytes each,
            // so the unpacked size starts at 12. In the signature, \10 is octal for the byte 8.
            std::memcpy(bytes.data() + at + 12, &size, 4);  // the data descriptor after that file
            local = std::string::npos;
        } else if (bytes.compare(at, 4, "PK\1\2") == 0 && names(at + 46, field16(at + 28))) {
            // The central directory repeats the size, and a reader may trust either place, so both
            // must tell the same lie.
            std::memcpy(bytes.data() + at + 24, &size, 4);
        }
    }
    // The sizes are overwritten in place and the length stays the same, so the offsets stored in
    // the archive still hold.
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// gtest builds a new fixture for each test, so each starts with its own copy of 0.4.0 and its own
// key.
class Installer : public ::testing::Test {
protected:
    // A signed archive of these entries and the request to install it as `version`.
    InstallRequest request(const std::vector<ZipEntry>& entries, const std::string& version = "0.4.1") {
        // Each call overwrites the same download.part, so an earlier request no longer matches its
        // archive. The signature is made from the bytes just written.
        const fs::path archive = copy.updates() / "download.part";
        write_zip(archive, entries);
        return InstallRequest{.archive = archive,
                              .program = copy.program(),
                              .updates = copy.updates(),
                              .version = version,
                              .signature = signer.sign(read_text(archive)),
                              .public_key = signer.public_key()};
    }
    // Lists what stands next to the installed folder, hidden names included, so a forgotten
    // staging or kept folder shows up. It is sorted because directory iteration has no fixed
    // order.
    std::vector<std::string> left_beside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(copy.folder().parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    InstalledCopy copy;
    TestSigner signer;
};

TEST_F(Installer, a_signed_update_takes_the_place_of_the_running_folder_and_keeps_the_old_one) {
    auto installed = install_update(request(bundle_entries("0.4.1")));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(copy.running_program(), "program 0.4.1");
    EXPECT_TRUE(fs::is_symlink(copy.folder() / "share"));
    // Unpacking must restore the permission bits from the archive, or the new program could not be
    // started.
    EXPECT_EQ(fs::status(copy.program()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(read_text(copy.updates() / "Quorvane before" / "bin" / "quorvane"), "program 0.4.0");
    EXPECT_EQ(left_beside(), std::vector<std::string>{"quorvane"}) << "no staging folder is left";
    EXPECT_FALSE(fs::exists(copy.updates() / "new"));

    // The next install replaces the kept folder.
    auto again = install_update(request(bundle_entries("0.4.2"), "0.4.2"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(copy.running_program(), "program 0.4.2");
    // Only one earlier version is kept: 0.4.1 has taken the place of 0.4.0.
    EXPECT_EQ(read_text(copy.updates() / "Quorvane before" / "bin" / "quorvane"), "program 0.4.1");
}

TEST_F(Installer, every_refusal_leaves_the_running_folder_untouched) {
    TestSigner stranger;
    // One way to be refused. `change` runs after the request has been built and signed; an empty
    // one leaves the request as it is.
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::function<void(InstallRequest&)> change;
        std::string error;
    };
    auto with = [](std::vector<ZipEntry> entries, ZipEntry extra) {
        entries.push_back(std::move(extra));
        return entries;
    };
    // Takes the real program out first, so that program_as does not create an archive with two
    // entries for the same path.
    auto without_program = [](std::vector<ZipEntry> entries) {
        std::erase_if(entries, [](const ZipEntry& entry) { return entry.path == "Quorvane/bin/quorvane"; });
        return entries;
    };
    auto program_as = [&](ZipEntry program) { return with(without_program(bundle_entries("0.4.1")), std::move(program)); };
    // One byte over the limit, 1,048,577 zeros. The case with two files cuts off the first
    // 524,288, which leaves 524,289 in each: either fits alone, but together they are 1,048,578
    // and too large.
    const std::string zeros(kSmallLimit + 1, '\0');
    auto inflating = [&](InstallRequest& r) {
        // Rewriting the headers changes the archive, so it is signed again on the next line. With
        // the old signature the request would be refused for that and never reach the size check.
        claim_size(r.archive, "Quorvane/big", 100);
        r.signature = signer.sign(read_text(r.archive));
        r.unpack_limit = kSmallLimit;
    };
    const std::string outside(kOutsidePathText);
    const std::string no_program(kNoProgramText);
    const std::string too_large(kTooLargeText);
    // Link targets must be judged by where they lead, not by their text. "d/.." looks as if it
    // stayed inside, but with d pointing to "." it means the folder's parent. The order of the
    // entries must not matter, so that pair appears both ways round. Where the folder's name or
    // the program is at fault, the rest of the bundle is sound, so the expected text comes from
    // that one fault.
    const Case cases[] = {
        {"a program outside an installed folder", bundle_entries("0.4.1"),
         [](InstallRequest& r) { r.program = r.program.parent_path().parent_path() / "quorvane"; },
         std::string(kNotFromAppText)},
        {"no key in the build", bundle_entries("0.4.1"), [](InstallRequest& r) { r.public_key.clear(); },
         std::string(kNoKeyText)},
        {"a signature that is not one", bundle_entries("0.4.1"), [](InstallRequest& r) { r.signature = "c2ln"; },
         std::string(kBrokenSignatureText)},
        {"signed by another key", bundle_entries("0.4.1"),
         [&](InstallRequest& r) { r.signature = stranger.sign(read_text(r.archive)); }, std::string(kOtherSignerText)},
        {"no Quorvane folder at the top", bundle_entries("0.4.1", "com.orvel.quorvane", "Other"), {},
         std::string(kNotThisAppText)},
        {"another application", bundle_entries("0.4.1", "com.example.other"), {}, std::string(kNotThisAppText)},
        {"another version than announced", bundle_entries("0.4.2"), {}, std::string(kNotThisAppText)},
        {"an absolute path", with(bundle_entries("0.4.1"), {"/tmp/quorvane-escape", "x"}), {}, outside},
        {"a path that climbs out", with(bundle_entries("0.4.1"), {"Quorvane/../../escape", "x"}), {}, outside},
        {"a link out of the folder", with(bundle_entries("0.4.1"), {"Quorvane/up", "../../..", ZipEntry::Kind::Link}), {},
         outside},
        {"a link to an absolute path", with(bundle_entries("0.4.1"), {"Quorvane/etc", "/etc", ZipEntry::Kind::Link}), {},
         outside},
        {"a link to the folder that holds the installed one",
         with(bundle_entries("0.4.1"), {"Quorvane/up", "..", ZipEntry::Kind::Link}), {}, outside},
        {"a link that climbs out through another link",
         with(with(bundle_entries("0.4.1"), {"Quorvane/d", ".", ZipEntry::Kind::Link}),
              {"Quorvane/e", "d/..", ZipEntry::Kind::Link}),
         {}, outside},
        {"a link that another link, unpacked later, makes climb out",
         with(with(bundle_entries("0.4.1"), {"Quorvane/e", "d/..", ZipEntry::Kind::Link}),
              {"Quorvane/d", ".", ZipEntry::Kind::Link}),
         {}, outside},
        {"links that point at each other",
         with(with(bundle_entries("0.4.1"), {"Quorvane/a", "b", ZipEntry::Kind::Link}),
              {"Quorvane/b", "a", ZipEntry::Kind::Link}),
         {}, outside},
        {"a link in the place of the Quorvane folder",
         with(bundle_entries("0.4.1", "com.orvel.quorvane", "Other"), {"Quorvane", "Other", ZipEntry::Kind::Link}), {},
         std::string(kNotThisAppText)},
        {"no program", without_program(bundle_entries("0.4.1")), {}, no_program},
        {"a program that cannot be run", program_as({"Quorvane/bin/quorvane", "program 0.4.1", ZipEntry::Kind::File, 0644}),
         {}, no_program},
        {"a folder in the program's place", program_as({"Quorvane/bin/quorvane/", "", ZipEntry::Kind::Folder}), {},
         no_program},
        {"a program that is a link to nothing", program_as({"Quorvane/bin/quorvane", "gone", ZipEntry::Kind::Link}), {},
         no_program},
        {"a file larger than the unpack limit", with(bundle_entries("0.4.1"), {"Quorvane/big", zeros}),
         [](InstallRequest& r) { r.unpack_limit = kSmallLimit; }, too_large},
        {"files that together pass the unpack limit",
         with(with(bundle_entries("0.4.1"), {"Quorvane/half", zeros.substr(kSmallLimit / 2)}),
              {"Quorvane/more", zeros.substr(kSmallLimit / 2)}),
         [](InstallRequest& r) { r.unpack_limit = kSmallLimit; }, too_large},
        {"a file that inflates past the limit while its headers claim 100 bytes",
         with(bundle_entries("0.4.1"), {"Quorvane/big", zeros}), inflating, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRequest r = request(c.entries);
        // `{}` in the table gives an empty function, and calling that would throw.
        if (c.change) c.change(r);
        auto installed = install_update(r);
        // Ends the test if something was installed, since the following cases count on the copy
        // still being 0.4.0.
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(copy.running_program(), "program 0.4.0");
        EXPECT_FALSE(fs::exists(copy.updates() / "new"));
        // The target of the case with an absolute path; it must not appear even for a moment that
        // leaves a file behind.
        EXPECT_FALSE(fs::exists("/tmp/quorvane-escape"));
        EXPECT_EQ(left_beside(), std::vector<std::string>{"quorvane"});
    }

    InstallRequest damaged = request(bundle_entries("0.4.1"));
    std::ofstream(damaged.archive) << "not a zip archive";
    // The signature fits the damaged bytes, so the signature check passes and the failure comes
    // from unpacking. Only the start of the message is compared, not the detail in brackets.
    damaged.signature = signer.sign("not a zip archive");
    auto refused = install_update(damaged);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("The download could not be unpacked (")) << refused.error();
}

TEST_F(Installer, links_that_go_through_other_links_and_stay_inside_are_installed) {
    auto entries = bundle_entries("0.4.1");
    // A link to the folder itself is allowed: it does not leave it.
    entries.push_back({"Quorvane/d", ".", ZipEntry::Kind::Link});
    entries.push_back({"Quorvane/f", "d/bin/quorvane", ZipEntry::Kind::Link});
    entries.push_back({"Quorvane/lib/", "", ZipEntry::Kind::Folder});
    // The same ".." is refused directly under Quorvane, but from lib it leads just to the top of
    // the folder, which is still inside.
    entries.push_back({"Quorvane/lib/up", "..", ZipEntry::Kind::Link});
    // Resolves step by step: up leads from lib to the top, d stays there, and share, itself a link
    // in the bundle, leads on to the program.
    entries.push_back({"Quorvane/lib/program", "up/d/share/quorvane", ZipEntry::Kind::Link});
    auto installed = install_update(request(entries));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_text(copy.folder() / "f"), "program 0.4.1");
    EXPECT_EQ(read_text(copy.folder() / "lib" / "program"), "program 0.4.1");
}

TEST(UnpackArchive, a_file_that_inflates_past_the_limit_stops_as_soon_as_it_passes) {
    testing::TempDir dir;
    const fs::path archive = dir / "big.zip";
    // 8 MiB of zeros pack into a small archive. No signature is needed here, as unpack_archive is
    // called without the installer around it.
    write_zip(archive, {{"Quorvane/", "", ZipEntry::Kind::Folder}, {"Quorvane/big", std::string(8 * kSmallLimit, '\0')}});
    claim_size(archive, "Quorvane/big", 100);
    auto unpacked = unpack_archive(archive, dir / "out", kSmallLimit);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), kTooLargeText);
    std::error_code ec;
    // The limit holds for the bytes written, not just for the result: at most 1 MiB of the 8 may
    // reach the disk. A missing file fails too, because file_size then returns the largest
    // possible value.
    EXPECT_LE(fs::file_size(dir / "out" / "Quorvane" / "big", ec), kSmallLimit) << "written before the stop";
}

TEST_F(Installer, a_program_started_from_a_build_folder_is_not_an_installed_one) {
    // The rest of the copy stays complete, so app.json alone decides whether a folder counts as
    // installed.
    fs::remove(copy.folder() / "app.json");
    EXPECT_EQ(install_update(request(bundle_entries("0.4.1"))).error(), kNotFromAppText);
}

TEST_F(Installer, when_the_data_folder_cannot_take_the_old_folder_it_stays_hidden_beside_the_new_one) {
    const fs::path hidden = copy.folder().parent_path() / ".Quorvane before";
    fs::create_directories(hidden / "stale");
    InstallRequest r = request(bundle_entries("0.4.1"));
    // Fails just the move into the data folder, with the error a rename between two file systems
    // gives. Other moves are real, so the installer has to fall back to the hidden name beside the
    // new folder.
    r.rename = [&](const fs::path& from, const fs::path& to) {
        if (to == copy.updates() / "Quorvane before") return std::make_error_code(std::errc::cross_device_link);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    auto installed = install_update(r);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(copy.running_program(), "program 0.4.1");
    EXPECT_EQ(read_text(hidden / "bin" / "quorvane"), "program 0.4.0");
    EXPECT_FALSE(fs::exists(hidden / "stale")) << "an older kept folder of that name went first";
}

TEST_F(Installer, a_failed_last_rename_puts_the_previous_folder_back) {
    const fs::path staging = copy.folder().parent_path() / ".Quorvane next";
    InstallRequest r = request(bundle_entries("0.4.1"));
    // Fails the step that puts the new folder in place. By then the running folder has been moved
    // away, so the installer must bring it back; that move starts from another path and goes
    // through.
    r.rename = [&](const fs::path& from, const fs::path& to) {
        if (from == staging) return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    auto installed = install_update(r);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "Quorvane could not replace itself in its folder (" + std::make_error_code(std::errc::permission_denied).message() +
                  "). Move Quorvane to a folder of your own.");
    EXPECT_EQ(copy.running_program(), "program 0.4.0");
    EXPECT_EQ(left_beside(), std::vector<std::string>{"quorvane"});
    EXPECT_FALSE(fs::exists(copy.updates() / "new"));

    // When the running folder cannot be moved at all, only the staging copy goes.
    r = request(bundle_entries("0.4.1"));
    // Here even the first move fails, so the old folder never leaves its place and there is
    // nothing to put back.
    r.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
    installed = install_update(r);
    ASSERT_FALSE(installed);
    EXPECT_EQ(copy.running_program(), "program 0.4.0");
    EXPECT_EQ(left_beside(), std::vector<std::string>{"quorvane"});
}

TEST_F(Installer, a_previous_folder_that_cannot_go_back_is_logged_beside_the_failed_install) {
    const fs::path staging = copy.folder().parent_path() / ".Quorvane next";
    InstallRequest r = request(bundle_entries("0.4.1"));
    r.rename = [&](const fs::path& from, const fs::path& to) {
        // Refuses the new folder and also anything moved to the installed place, so the attempt to
        // restore the old one fails as well.
        if (from == staging || to == copy.folder()) return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    ::testing::internal::CaptureStderr();
    auto installed = install_update(r);
    // Capturing has to end before the ASSERT, which may leave the test early and would otherwise
    // keep stderr redirected.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(installed);
    // The caller gets the same text as when the old folder went back; the failed restore is told
    // only in the log.
    EXPECT_EQ(installed.error(),
              "Quorvane could not replace itself in its folder (" + std::make_error_code(std::errc::permission_denied).message() +
                  "). Move Quorvane to a folder of your own.");
    EXPECT_NE(logged.find("quorvane: the previous version could not go back to " + copy.folder().string()),
              std::string::npos)
        << logged;
}

TEST(RemovePath, a_link_is_removed_itself_and_never_followed) {
    testing::TempDir dir;
    fs::create_directories(dir / "keep");
    std::ofstream(dir / "keep" / "file") << "kept";
    fs::create_directories(dir / "gone");
    // One link lies inside a removed tree and the other is the removed path itself. Following
    // either would delete the file in `keep`.
    fs::create_directory_symlink(dir / "keep", dir / "gone" / "link");
    fs::create_directory_symlink(dir / "keep", dir / "top-link");
    remove_path_quietly(dir / "gone");
    remove_path_quietly(dir / "top-link");
    EXPECT_FALSE(fs::exists(dir / "gone"));
    // symlink_status looks at the link itself, while a plain exists() would follow it and could
    // miss a link left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
    EXPECT_EQ(read_text(dir / "keep" / "file"), "kept");
    // A path that does not exist must be accepted without an exception.
    remove_path_quietly(dir / "nothing here");
}

}  // namespace
}  // namespace qv
