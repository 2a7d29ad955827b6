/*
 * Speaks queued lines one after another on a single worker thread, which starts with the first
 * line or warm-up. Queueing adds a line under queue_lock, then wakes the worker, which takes the
 * oldest line and speaks it with the lock released. A hush or a stop empties the queue and moves
 * the generation, which tells the line being spoken that it is cut. The speakers belong to the
 * worker's own stack: they are handed to each line, and closed after an idle spell.
 */
#include "voice/speech_queue.h"

#include "voice/sound_playback.h"
#include "voice/speak_line.h"
#include "voice/voice_thread.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/bug.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace qv {

namespace {

// One line, whatever happens inside: a failure of the program itself fails
// the line and is reported, and the worker goes on with the next.
void speak_line_caught(Speech& speech, const SpeechLine& line, std::uint64_t gen, bool silent,
                       std::optional<Speakers>& speakers) {
    // Stays true unless speak_line returns normally, so an exception on the way leaves it set.
    bool failed = true;
    run_reporting_bugs("speaking a line", [&] {
        speak_line(speech, line, gen, silent, speakers);
        failed = false;
    });
    if (!failed) return;
    std::lock_guard guard(speech.speech_log_lock);
    speech.speech_log.push_back(json::object{{"text", line.text}, {"error", kFailedInsideText}});
}

// Runs until its Speech is stopped; the Speech joins it before it goes.
void speech_worker(Speech* speech) {
    const bool silent = speech->silent;
    std::optional<Speakers> speakers;
    std::unique_lock lock(speech->queue_lock);
    while (!speech->closed) {
        if (!speech->queue.empty()) {
            SpeechLine line = std::move(speech->queue.front());
            speech->queue.pop_front();
            // Set before the lock is released, so that a line taken from the queue already counts
            // as playing and is_speaking sees no gap between the two.
            speech->playing.store(true);
            const std::uint64_t gen = speech->generation.load();
            lock.unlock();
            speak_line_caught(*speech, line, gen, silent, speakers);
            lock.lock();
            const bool drained = speech->queue.empty();
            lock.unlock();
            if (drained) {
                std::lock_guard guard(speech->last_end_lock);
                speech->last_end = std::chrono::steady_clock::now();
            }
            // Cleared after last_end is written, so whoever sees the drained queue fall silent
            // finds the new end time there.
            speech->playing.store(false);
            lock.lock();
            continue;
        }
        // Reached with an empty queue. The exchange uses up the request even when the speakers are
        // open already.
        if (speech->warm.exchange(false) && !speakers) {
            lock.unlock();
            // A failed warm-up is not reported: the next line tries again and logs its own failure.
            if (speech->open_output) {
                if (auto opened = speech->open_output()) speakers = std::move(*opened);
            }
            lock.lock();
            continue;
        }
        const bool woken = speech->queue_wake.wait_for(lock, speech->limits.idle_close) == std::cv_status::no_timeout;
        // A wake, spurious or not, goes back to the loop's own tests. Closing the speakers takes a
        // full idle wait with no work at its end.
        if (woken || !speech->queue.empty() || speech->warm.load() || speech->closed) continue;
        if (speakers) {
            lock.unlock();
            speakers.reset();
            lock.lock();
        }
    }
    // The lock goes before the speakers, which were made before it.
}

// Ends the worker for good and joins it; false on the worker's own thread,
// which cannot join itself (reported as a bug).
bool close_speech(Speech& speech) {
    std::thread worker;
    {
        std::lock_guard guard(speech.queue_lock);
        if (speech.worker.get_id() == std::this_thread::get_id()) {
            std::fputs("Quorvane bug: the speech worker was stopped from its own thread\n", stderr);
            return false;
        }
        speech.closed = true;
        speech.generation.fetch_add(1);
        speech.queue.clear();
        // Moving the thread out lets a second call find nothing to join. The join itself waits
        // until the lock is released, because the worker needs queue_lock to see `closed` and
        // leave.
        worker = std::move(speech.worker);
    }
    speech.queue_wake.notify_all();
    if (worker.joinable()) worker.join();
    return true;
}

}  // namespace

Speech::~Speech() {
    // Nothing but the worker's own Speech runs on it, so this never is its thread.
    if (!close_speech(*this)) std::terminate();
}

void ensure_speech_worker(const std::shared_ptr<Speech>& speech) {
    if (speech->worker_started.exchange(true)) return;
    // Holding the lock while starting means a stop either comes first and prevents the thread, or
    // comes later and finds it to join. Callers must have released queue_lock by now.
    std::lock_guard guard(speech->queue_lock);
    if (speech->closed) return;
    try {
        // The worker gets a raw pointer: a shared one would keep the Speech alive for as long as
        // its worker runs, and the destructor that stops it would not be reached.
        speech->worker = start_voice_thread("speech", [raw = speech.get()] { speech_worker(raw); });
    } catch (const std::system_error& error) {
        // Without a worker nothing is ever spoken; the next line tries again.
        speech->worker_started.store(false);
        report_voice_failure("starting the speech worker", error.what());
    }
}

void stop_speech_worker(const std::shared_ptr<Speech>& speech) { (void)close_speech(*speech); }  // told above

std::shared_ptr<Speech> make_program_speech(bool test_run, CaptionSink captions) {
    auto speech = std::make_shared<Speech>();
    speech->test_run.store(test_run);
    speech->open_output = [] { return open_speakers(); };
    set_caption_sink(*speech, std::move(captions));
    return speech;
}

void queue_speech(const std::shared_ptr<Speech>& speech, std::string_view text, bool persona) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return;
    {
        std::lock_guard guard(speech->queue_lock);
        if (speech->closed) return;
        // Drops waiting answer lines as well as progress lines. A line the worker has already
        // taken is no longer in the queue and plays on.
        if (persona) std::erase_if(speech->queue, [](const SpeechLine& line) { return line.persona; });
        const std::uint64_t id = speech->next_id.fetch_add(1) + 1;
        speech->queue.push_back(SpeechLine{std::string(trimmed), std::chrono::steady_clock::now(), id, persona});
    }
    speech->queue_wake.notify_all();
    ensure_speech_worker(speech);
}

void queue_speech(const std::shared_ptr<Speech>& speech, std::string_view text, PersonaLine kind) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return;
    {
        std::lock_guard guard(speech->queue_lock);
        if (speech->closed) return;
        // With a progress line and an answer line waiting, a new answer line leaves the two
        // answers, in order.
        std::erase_if(speech->queue, [](const SpeechLine& line) { return line.progress; });
        const std::uint64_t id = speech->next_id.fetch_add(1) + 1;
        speech->queue.push_back(SpeechLine{std::string(trimmed), std::chrono::steady_clock::now(), id, true,
                                           kind == PersonaLine::Progress});
    }
    speech->queue_wake.notify_all();
    ensure_speech_worker(speech);
}

bool is_speaking(Speech& speech) {
    if (speech.playing.load()) return true;
    std::lock_guard guard(speech.queue_lock);
    // Looks at `playing` again under the lock, since the worker may have taken the last line after
    // the first look.
    return !speech.queue.empty() || speech.playing.load();
}

void hush_speech(Speech& speech) {
    {
        std::lock_guard guard(speech.queue_lock);
        // The worker reads the generation under this same lock as it takes a line. So a line is
        // either still queued and dropped here, or holds the old number and can notice the change.
        speech.generation.fetch_add(1);
        speech.queue.clear();
    }
    speech.queue_wake.notify_all();
}

void warm_speakers(const std::shared_ptr<Speech>& speech) {
    speech->warm.store(true);
    speech->queue_wake.notify_all();
    ensure_speech_worker(speech);
}

std::optional<std::chrono::steady_clock::time_point> last_speech_end(Speech& speech) {
    std::lock_guard guard(speech.last_end_lock);
    return speech.last_end;
}

json::array speech_log_copy(Speech& speech) {
    std::lock_guard guard(speech.speech_log_lock);
    return speech.speech_log;
}

void set_caption_sink(Speech& speech, std::optional<CaptionSink> sink) {
    std::shared_ptr<const CaptionSink> installed;
    // An empty function counts as no sink, so a reader need only test the pointer. A reader
    // holding a copy of the pointer keeps the old sink alive after it is replaced.
    if (sink && *sink) installed = std::make_shared<const CaptionSink>(std::move(*sink));
    std::lock_guard guard(speech.caption_lock);
    speech.caption_sink = std::move(installed);
}

}  // namespace qv
