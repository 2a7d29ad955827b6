#include "schedule/installer.h"

#include "core/store.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/linux_words.h"
#include "util/scope_guard.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnpackFolder = "new";
constexpr std::string_view kNewBundle = "Quorvane";
constexpr std::string_view kStagingBundle = ".Quorvane next";
constexpr std::string_view kKeptBundle = "Quorvane before";
constexpr std::string_view kHiddenKeptBundle = ".Quorvane before";
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kReadBlock = 64 * 1024;

constexpr std::string_view kOddEntryText =
    "The download holds something that is not a file, a folder or a link, so it was thrown away.";

std::string own_folder_text(std::string_view reason) {
    return "Quorvane could not write in its own folder (" + std::string(reason) + ")." +
           std::string(linux_words::kMoveToOwnFolder);
}

std::string replace_text(std::string_view reason) {
    return "Quorvane could not replace itself in its folder (" + std::string(reason) +
           "). Move Quorvane to a folder of your own.";
}

std::string unpack_text(std::string_view reason) {
    return "The download could not be unpacked (" + std::string(reason) + "), so it was thrown away.";
}

struct AppFile {
    std::string id;
    std::string version;
};

// The bundle's app.json with its two texts, or none.
std::optional<AppFile> read_app_file(const fs::path& bundle) {
    auto bytes = read_file_string(bundle / "app.json");
    if (!bytes || !*bytes) return std::nullopt;
    auto parsed = parse_json(**bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* id = parsed->get_object().if_contains("id");
    const auto* version = parsed->get_object().if_contains("version");
    if (!id || !id->is_string() || !version || !version->is_string()) return std::nullopt;
    return AppFile{std::string(id->get_string()), std::string(version->get_string())};
}

std::error_code rename_for_real(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// A relative path that never climbs above where it starts.
bool stays_inside(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (const auto& part : fs::path(path))
        if (part == "..") return false;
    return true;
}

// A path inside the unpack folder as its names, without "." and empty ones.
std::vector<std::string> path_names(const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path)
        if (!part.empty() && part != ".") names.push_back(part.string());
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string path;
    for (const auto& name : names) {
        if (!path.empty()) path.push_back('/');
        path += name;
    }
    return path;
}

// The links unpacked so far: each one's path (its names joined by "/") and target.
using UnpackedLinks = std::map<std::string, std::string, std::less<>>;

// As many links as the kernel follows in one path.
constexpr int kMostLinkSteps = 40;

// Follows `target` from the folder `at`, going through the links unpacked so
// far as the system would; false when it leaves the first `floor` names of
// `at` at any step, or loops.
bool resolves_inside(const UnpackedLinks& links, std::vector<std::string>& at, std::string_view target, std::size_t floor,
                     int& steps) {
    if (target.empty() || target.front() == '/') return false;
    for (const auto& part : fs::path(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.size() <= floor) return false;
            at.pop_back();
            continue;
        }
        at.push_back(part.string());
        const auto found = links.find(joined(at));
        if (found == links.end()) continue;
        if (--steps < 0) return false;
        at.pop_back();
        if (!resolves_inside(links, at, found->second, floor, steps)) return false;
    }
    return true;
}

// Whether a link at `entry` pointing at `target` stays inside the top folder
// it lies in (an installed folder must not point above itself), or inside the
// unpack folder for a link at the top.
bool link_stays_inside(const UnpackedLinks& links, const std::vector<std::string>& entry, std::string_view target) {
    if (entry.empty()) return false;
    std::vector<std::string> at(entry.begin(), entry.end() - 1);
    int steps = kMostLinkSteps;
    return resolves_inside(links, at, target, std::min<std::size_t>(at.size(), 1), steps);
}

// Checks every link on disk against all the others once the archive is
// unpacked: a link that stayed inside when it came may leave through a link
// that came after it.
std::expected<void, std::string> unpacked_links_stay_inside(const fs::path& folder) {
    UnpackedLinks links;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec) || ec) continue;
        fs::path target = fs::read_symlink(it->path(), ec);
        if (ec) break;
        links.emplace(joined(path_names(it->path().lexically_relative(folder))), target.string());
    }
    if (ec) return std::unexpected(unpack_text(ec.message()));
    for (const auto& [path, target] : links)
        if (!link_stays_inside(links, path_names(path), target)) return std::unexpected(std::string(kOutsidePathText));
    return {};
}

struct ReaderFree {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};
struct WriterFree {
    void operator()(struct archive* writer) const { archive_write_free(writer); }
};

std::string archive_reason(struct archive* handle) {
    const char* text = archive_error_string(handle);
    return text && *text ? std::string(text) : std::string("the archive is damaged");
}

std::expected<void, std::string> verify_signature(const InstallRequest& request) {
    auto key = base64_decode(request.public_key);
    if (request.public_key.empty() || !key || key->size() != kPublicKeyBytes) return std::unexpected(std::string(kNoKeyText));
    auto signature = base64_decode(request.signature);
    if (!signature || signature->size() != kSignatureBytes) return std::unexpected(std::string(kBrokenSignatureText));
    auto archive = read_file_string(request.archive);
    if (!archive) return std::unexpected(std::move(archive.error()));
    if (!*archive || !ed25519_verify(*key, **archive, *signature)) return std::unexpected(std::string(kOtherSignerText));
    return {};
}

}  // namespace

void remove_path_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

namespace {

// The entry's link target when it is a link (a hard link to a link is that
// link again), once its kind and path are checked; a hard link is pointed
// into `folder`.
std::expected<std::optional<std::string>, std::string> entry_link_target(struct archive_entry* entry,
                                                                         const fs::path& folder,
                                                                         const UnpackedLinks& links) {
    const mode_t type = archive_entry_filetype(entry);
    std::optional<std::string> link_target;
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        if (!stays_inside(hardlink)) return std::unexpected(std::string(kOutsidePathText));
        if (auto found = links.find(joined(path_names(hardlink))); found != links.end()) link_target = found->second;
        archive_entry_set_hardlink(entry, (folder / hardlink).c_str());
    } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target) return std::unexpected(std::string(kOutsidePathText));
        link_target = target;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        return std::unexpected(std::string(kOddEntryText));
    }
    return link_target;
}

// Copies the data of the entry just written. `unpacked` counts the bytes
// that really arrive, and may not pass `most`.
std::expected<void, std::string> copy_entry_data(struct archive* reader, struct archive* writer, std::uint64_t most,
                                                 std::uint64_t& unpacked) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t extent = 0;  // how far into this file its blocks reach
    for (;;) {
        const int got = archive_read_data_block(reader, &block, &size, &offset);
        if (got == ARCHIVE_EOF) break;
        if (got < ARCHIVE_WARN) return std::unexpected(unpack_text(archive_reason(reader)));
        const std::uint64_t reach = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
        if (reach > extent) {
            if (reach - extent > most - unpacked) return std::unexpected(std::string(kTooLargeText));
            unpacked += reach - extent;
            extent = reach;
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
            return std::unexpected(unpack_text(archive_reason(writer)));
    }
    return {};
}

// Unpacks the archive's next entry under `folder`; false at the archive's end.
std::expected<bool, std::string> unpack_next_entry(struct archive* reader, struct archive* writer,
                                                   const fs::path& folder, UnpackedLinks& links, std::uint64_t most,
                                                   std::uint64_t& unpacked) {
    struct archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader, &entry);
    if (read == ARCHIVE_EOF) return false;
    if (read < ARCHIVE_WARN) return std::unexpected(unpack_text(archive_reason(reader)));
    const char* name = archive_entry_pathname(entry);
    if (!name || !stays_inside(name)) return std::unexpected(std::string(kOutsidePathText));
    const std::string inside(name);
    const std::vector<std::string> names = path_names(inside);
    const std::string key = joined(names);
    auto link_target = entry_link_target(entry, folder, links);
    if (!link_target) return std::unexpected(std::move(link_target.error()));
    if (*link_target && !link_stays_inside(links, names, **link_target))
        return std::unexpected(std::string(kOutsidePathText));
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > most - unpacked)
        return std::unexpected(std::string(kTooLargeText));
    archive_entry_set_pathname(entry, (folder / inside).c_str());
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) return std::unexpected(unpack_text(archive_reason(writer)));
    if (*link_target) links.insert_or_assign(key, **link_target);
    else links.erase(key);
    if (auto copied = copy_entry_data(reader, writer, most, unpacked); !copied)
        return std::unexpected(std::move(copied.error()));
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return std::unexpected(unpack_text(archive_reason(writer)));
    return true;
}

}  // namespace

std::expected<void, std::string> unpack_archive(const fs::path& archive, const fs::path& into, std::uint64_t most) {
    std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
    std::unique_ptr<struct archive, WriterFree> writer(archive_write_disk_new());
    if (!reader || !writer) return std::unexpected(unpack_text("out of memory"));
    archive_read_support_format_zip(reader.get());
    // The entries' own paths are checked as they come; these refuse writing
    // through a link that an earlier entry made, and any ".." that slipped through.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(reader.get(), archive.c_str(), kReadBlock) != ARCHIVE_OK)
        return std::unexpected(unpack_text(archive_reason(reader.get())));
    std::error_code ec;
    fs::create_directories(into, ec);
    // Entries are written under the folder's real path, which holds no link.
    const fs::path folder = ec ? fs::path() : fs::canonical(into, ec);
    if (ec) return std::unexpected(unpack_text(ec.message()));
    UnpackedLinks links;
    // Bytes of file contents so far. The sizes entries claim are checked
    // first, but only what really arrives counts: a header may lie.
    std::uint64_t unpacked = 0;
    for (;;) {
        auto more = unpack_next_entry(reader.get(), writer.get(), folder, links, most, unpacked);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) return std::unexpected(unpack_text(archive_reason(writer.get())));
    return unpacked_links_stay_inside(folder);
}

std::expected<void, std::string> swap_app_bundles(const fs::path& running, const fs::path& staging, const fs::path& kept,
                                                  const fs::path& hidden_kept, const RenameFile& rename) {
    const RenameFile& move = rename ? rename : RenameFile(rename_for_real);
    fs::path aside = kept;
    remove_path_quietly(kept);
    if (move(running, kept)) {
        // The data folder may lie on another disk: keep the previous version beside the running one.
        remove_path_quietly(hidden_kept);
        if (std::error_code ec = move(running, hidden_kept)) {
            remove_path_quietly(staging);
            return std::unexpected(replace_text(ec.message()));
        }
        aside = hidden_kept;
    }
    if (std::error_code ec = move(staging, running)) {
        // The install fails with its own reason; a previous version that
        // cannot go back leaves no program at its place, which only the log can tell.
        if (std::error_code back = move(aside, running))
            std::fprintf(stderr, "quorvane: the previous version could not go back to %s: %s\n", running.c_str(),
                         back.message().c_str());
        remove_path_quietly(staging);
        return std::unexpected(replace_text(ec.message()));
    }
    return {};
}

std::expected<void, std::string> install_update(const InstallRequest& request) {
    const fs::path folder = request.program.parent_path();
    const fs::path running = folder.parent_path();
    if (request.program.empty() || folder == running || running.empty())
        return std::unexpected(std::string(kNotFromAppText));
    auto own = read_app_file(running);
    if (!own) return std::unexpected(std::string(kNotFromAppText));

    // The signature covers the archive, so nothing unchecked is even unpacked.
    if (auto signed_ok = verify_signature(request); !signed_ok) return signed_ok;

    const fs::path unpack = request.updates / kUnpackFolder;
    remove_path_quietly(unpack);
    ScopeGuard clean_up([&unpack] { remove_path_quietly(unpack); });
    if (auto unpacked = unpack_archive(request.archive, unpack, request.unpack_limit); !unpacked) return unpacked;

    const fs::path bundle = unpack / kNewBundle;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(bundle, ec))) return std::unexpected(std::string(kNotThisAppText));
    auto offered = read_app_file(bundle);
    if (!offered || offered->id != own->id || offered->version != request.version)
        return std::unexpected(std::string(kNotThisAppText));
    // Swapped in without its program, the folder would leave nothing to start.
    const fs::file_status program = fs::status(bundle / "bin" / "quorvane", ec);
    if (!fs::is_regular_file(program) || (program.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return std::unexpected(std::string(kNoProgramText));

    const fs::path staging = running.parent_path() / kStagingBundle;
    remove_path_quietly(staging);
    fs::copy(bundle, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        remove_path_quietly(staging);
        return std::unexpected(own_folder_text(ec.message()));
    }
    return swap_app_bundles(running, staging, request.updates / kKeptBundle, running.parent_path() / kHiddenKeptBundle,
                            request.rename);
}

}  // namespace qv
