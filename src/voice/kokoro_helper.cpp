/*
 * Keeps a speech child alive and turns a line of text into 16-bit samples with word times.
 * start_kokoro_helper puts the child in the Speech's slot; kokoro_sound files a reply slot under a
 * fresh id, sends the line and sleeps until the child's output callback hands over the answer with
 * that id. The callbacks share the waiting map and the ready flag with the helper. The map's lock
 * and a reply slot's lock are taken one after the other, not nested.
 */
#include "voice/kokoro_helper.h"

#include "platform/temp_folder.h"
#include "util/base64.h"
#include "util/json_member.h"
#include "util/text.h"
#include "voice/speech_queue.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

namespace {

// stat follows links, so an interpreter that is a link counts when its target is a regular file,
// and a broken link does not.
bool is_regular_file_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool has_kokoro_package(const fs::path& venv) {
    std::error_code error;
    fs::directory_iterator entries(venv / "lib", error);
    // A missing or unreadable lib folder ends here, because the error overload reports it instead
    // of throwing.
    if (error) return false;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("python3.") && is_folder_followed(entry.path() / "site-packages" / "kokoro")) return true;
    }
    return false;
}

// Releases whoever still waits when the child ends; otherwise they would sleep out their whole
// wait.
void close_all_waiting(KokoroWaiting& waiting) {
    std::unordered_map<std::uint64_t, std::shared_ptr<KokoroReplySlot>> dropped;
    {
        std::lock_guard guard(waiting.lock);
        // Swapping empties the map in one step, so the slots can be locked after the map's lock is
        // released.
        dropped.swap(waiting.slots);
    }
    for (auto& [id, slot] : dropped) {
        {
            std::lock_guard guard(slot->lock);
            // Set under the slot's lock, so a waiter between its check and its sleep cannot miss
            // the wake.
            slot->closed = true;
        }
        slot->wake.notify_all();
    }
}

// Takes the slot out of the map before filling it, so a second answer with the same id finds
// nobody.
void route_kokoro_line(KokoroWaiting& waiting, std::atomic<bool>& ready, json::value line) {
    if (json_true(line, "ready")) ready.store(true);
    const auto id = json_unsigned(json_member(line, "id"));
    // The ready line and an error sent before the child exits carry no id, so they stop here.
    if (!id) return;
    std::shared_ptr<KokoroReplySlot> slot;
    {
        std::lock_guard guard(waiting.lock);
        if (auto found = waiting.slots.find(*id); found != waiting.slots.end()) {
            slot = std::move(found->second);
            waiting.slots.erase(found);
        }
    }
    // kokoro_sound removes its slot when it gives up, so an answer that comes later is dropped
    // here.
    if (!slot) return;
    {
        std::lock_guard guard(slot->lock);
        slot->value = std::move(line);
    }
    slot->wake.notify_all();
}

// The bytes that Base64 text holds, without decoding it.
std::uint64_t decoded_size(std::string_view text) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // Eight characters ending in "==" give 6 - 2 = 4 bytes. The min keeps a lone "=" at 0 instead
    // of wrapping below zero.
    return text.size() / 4 * 3 - std::min<std::size_t>(padding, text.size() / 4 * 3);
}

void second_voice_failed(std::string_view why) {
    std::fprintf(stderr, "Pemmo's second voice: %.*s\n", static_cast<int>(why.size()), why.data());
}

}  // namespace

bool kokoro_usable(const KokoroHelper& helper) {
    return helper.ready->load() && helper.child && !helper.child->gone();
}

std::optional<fs::path> kokoro_paths() {
    const char* home = std::getenv("USERPROFILE");
    // An unset, empty or non-UTF-8 home means no second voice.
    if (!home || !*home || !is_valid_utf8(home)) return std::nullopt;
    const fs::path venv = fs::path(home) / kKokoroVenv;
    const fs::path python = venv / "bin" / "python3";
    if (!is_regular_file_followed(python) || !has_kokoro_package(venv)) return std::nullopt;
    return python;
}

asio::awaitable<void> start_kokoro_helper(Runtime& runtime, std::shared_ptr<Speech> speech, bool on) {
    // Declared before the guard and so destroyed after it: a replaced helper, whose release may
    // kill its child, goes once the lock is free.
    std::shared_ptr<KokoroHelper> dropped;
    // The whole start happens under the slot's lock, with nothing awaited in
    // it, so that starts and stops at the same moment never leave two children.
    std::lock_guard guard(speech->kokoro_lock);
    if (!on) {
        dropped = std::exchange(speech->kokoro, nullptr);
        co_return;
    }
    // Readiness is not asked, so a second start while the first child is still loading leaves that
    // child alone.
    if (speech->kokoro && speech->kokoro->child && !speech->kokoro->child->gone()) co_return;
    const auto python = kokoro_paths();
    if (!python) {
        second_voice_failed("The Kokoro voice is not on this computer");
        // Any helper still in the slot here has no living child, so a failed start leaves the slot
        // empty.
        dropped = std::exchange(speech->kokoro, nullptr);
        co_return;
    }
    auto folder = chat_work_folder();
    if (!folder) {
        second_voice_failed(folder.error());
        dropped = std::exchange(speech->kokoro, nullptr);
        co_return;
    }
    auto helper = std::make_shared<KokoroHelper>();
    // The callbacks get these two parts and not the helper: the helper owns the child, and holding
    // it from the child's own callbacks could keep both alive for good.
    auto waiting = helper->waiting;
    auto ready = helper->ready;
    // -I shuts out the user's Python settings and packages, -B writes no bytecode files, and the
    // offline variables keep the model libraries from downloading, so the model must already be on
    // the disk.
    auto started = start_line_child(
        runtime, LineChildOptions{.program = *python,
                                  .arguments = {"-I", "-B", "-c", kokoro_script()},
                                  .folder = *folder,
                                  .extra_env = {{"HF_HUB_OFFLINE", "1"}, {"TRANSFORMERS_OFFLINE", "1"}},
                                  .on_line = [waiting, ready](json::value line) {
                                      route_kokoro_line(*waiting, *ready, std::move(line));
                                  },
                                  .on_end = [waiting, ready](std::string) {
                                      // Lowered before the waiters wake, so a woken caller already
                                      // finds the helper unusable.
                                      ready->store(false);
                                      close_all_waiting(*waiting);
                                  }});
    if (!started) {
        second_voice_failed(started.error());
        dropped = std::exchange(speech->kokoro, nullptr);
        co_return;
    }
    // A ready line may come before this assignment; it is not lost, since the flag is shared with
    // the callback.
    helper->child = std::move(*started);
    dropped = std::exchange(speech->kokoro, std::move(helper));
}

// Blocks the calling thread for up to `wait`.
std::optional<Sound> kokoro_sound(KokoroHelper& helper, std::string_view text, std::chrono::steady_clock::duration wait) {
    const std::uint64_t id = helper.next_id.fetch_add(1);
    auto slot = std::make_shared<KokoroReplySlot>();
    {
        std::lock_guard guard(helper.waiting->lock);
        // Filed before the line is sent: a quick answer would otherwise find no slot and be
        // dropped, leaving the caller to time out.
        helper.waiting->slots.insert_or_assign(id, slot);
    }
    // A voice that takes no more lines has ended: the wait below then closes or times out.
    if (helper.child) (void)helper.child->send_line(write_json(json::object{{"id", id}, {"text", text}}));
    std::optional<json::value> reply;
    {
        std::unique_lock lock(slot->lock);
        // The condition is checked before sleeping, so an answer that is already there returns at
        // once.
        slot->wake.wait_for(lock, wait, [&] { return slot->value.has_value() || slot->closed; });
        reply = std::move(slot->value);
    }
    {
        std::lock_guard guard(helper.waiting->lock);
        // Matters after a timeout, when the slot is still filed; an answered or closed one has
        // already left the map.
        helper.waiting->slots.erase(id);
    }
    if (!reply) return std::nullopt;
    const json::string* pcm = json_text(*reply, "pcm");
    // An {"id", "error"} answer ends here, as it has no sound.
    if (!pcm) return std::nullopt;
    std::uint64_t rate = 24000;
    if (auto stated = json_unsigned(json_member(*reply, "rate"))) rate = *stated;
    // Checked before the sound is decoded, on the rate as stated: cut to 32
    // bits, 4,294,967,297 would read as 1.
    if (auto fits = check_sound(rate, decoded_size(*pcm) / 2); !fits) {
        second_voice_failed(fits.error());
        return std::nullopt;
    }
    auto bytes = base64_decode(*pcm);
    // The script sends empty "pcm" when the pipeline made no audio, which counts as no sound.
    if (!bytes || bytes->size() < 2) return std::nullopt;
    Sound sound;
    sound.rate = static_cast<std::uint32_t>(rate);
    sound.samples.reserve(bytes->size() / 2);
    // Low byte first: 0x34, 0x12 become 0x1234, and 0xFF, 0xFF become -1. The unsigned casts stop
    // bytes from 0x80 up from spreading their sign, and an odd last byte is left out.
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2)
        sound.samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                                          (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    if (const auto* words = json_member(*reply, "words"); words && words->is_array()) {
        for (const auto& entry : words->get_array()) {
            // No line has more words than bytes: the captions match each word against every time.
            if (sound.word_times.size() >= text.size()) break;
            const auto* pair = entry.if_array();
            // A malformed entry costs only that word's time, not the sound.
            if (!pair || pair->size() < 2) continue;
            const auto index = json_unsigned(&(*pair)[0]);
            const auto ms = json_unsigned(&(*pair)[1]);
            if (!index || !ms) continue;
            sound.word_times.emplace_back(*index, static_cast<std::uint32_t>(*ms));
        }
    }
    return sound;
}

}  // namespace qv
