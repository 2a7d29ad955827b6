// What the update tests build: zip archives of an installed Quorvane folder,
// an Ed25519 key that signs them, and installed folders in a temporary place.
#pragma once

#include "support/temp_dir.h"
#include "util/base64.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

// Field order matters, because bundle_entries() fills these by position. With the defaults, a path
// and data alone describe an ordinary file.
struct ZipEntry {
    enum class Kind { File, Folder, Link };
    std::string path;
    std::string data;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
    // Read for files only, where 0 becomes 0755. Folders always get 0755 and links 0777.
    unsigned mode = 0;  // permission bits; 0: the usual ones
};

// Writes the entries to a zip file.
inline void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    struct archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    // A failed ASSERT returns from this function only, which is why it returns void. The calling
    // test runs on with an incomplete archive.
    ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
    for (const auto& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        switch (item.kind) {
        case ZipEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, item.mode ? item.mode : 0755);
            // The size belongs to the entry's header, so it is set before archive_write_header()
            // and must equal the bytes written after it.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
            break;
        case ZipEntry::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            break;
        case ZipEntry::Kind::Link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        }
        ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        // Folders have no body, and a link's target already went into its header, so only files
        // with bytes write data here.
        if (item.kind == ZipEntry::Kind::File && !item.data.empty())
            archive_write_data(writer, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so the file can be read back only after this.
    archive_write_close(writer);
    archive_write_free(writer);
}

// The folder an installed Quorvane of that version is: app.json and bin/quorvane.
inline std::vector<ZipEntry> bundle_entries(const std::string& version, const std::string& id = "com.orvel.quorvane",
                                            const std::string& top = "Quorvane") {
    // The program's text carries the version, for example "program 0.4.1", so a test can tell
    // which bundle is installed. The link's target is relative and stays inside the bundle's own
    // folder.
    return {{top + "/", "", ZipEntry::Kind::Folder},
            {top + "/app.json", "{\"id\":\"" + id + "\",\"version\":\"" + version + "\"}"},
            {top + "/bin/", "", ZipEntry::Kind::Folder},
            {top + "/bin/quorvane", "program " + version},
            {top + "/share", "bin", ZipEntry::Kind::Link}};
}

// Each instance makes a fresh key pair, so what one signs does not verify against another's public
// key.
class TestSigner {
public:
    TestSigner() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

    std::string public_key() const {
        // A raw Ed25519 public key is 32 bytes. The length goes in as the room available and comes
        // back as the bytes written.
        std::string raw(32, '\0');
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        return base64_encode(raw);
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // The digest argument stays null because Ed25519 does its own hashing. For the same reason
        // the message is signed in one call, not fed in pieces.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get());
        // An Ed25519 signature is always 64 bytes.
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return base64_encode(signature);
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// An installed Quorvane in a temporary place: <root>/lib/quorvane with its
// app.json and program, and the data folder's updates folder beside it.
class InstalledCopy {
public:
    explicit InstalledCopy(const std::string& version = "0.4.0") {
        // The folders come first, since an ofstream creates no parent folders. Each temporary
        // stream below closes at the end of its statement, so the files are complete when the
        // constructor returns.
        std::filesystem::create_directories(folder() / "bin");
        std::filesystem::create_directories(updates());
        std::ofstream(folder() / "app.json") << "{\"id\":\"com.orvel.quorvane\",\"version\":\"" << version << "\"}";
        std::ofstream(program()) << "program " << version;
    }
    std::filesystem::path folder() const { return m_root.path() / "lib" / "quorvane"; }
    std::filesystem::path program() const { return folder() / "bin" / "quorvane"; }
    std::filesystem::path updates() const { return m_root.path() / "data" / "updates"; }
    std::filesystem::path root() const { return m_root.path(); }
    // Nothing is executed: this is the program file's text, "program 0.4.0" until an install
    // replaces it.
    std::string running_program() const { return read_text(program()); }

private:
    TempDir m_root;
};

}  // namespace qv::testing
