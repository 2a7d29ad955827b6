/*
 * Switches voice mode on, over to another pane, or off, and builds the threads of each run. A
 * start first ends a run it cannot reuse, then starts the Whisper helper, then the sound source,
 * and records the new run only once all of that has worked. One stop flag and one pane holder are
 * shared by the record, the loop and the event context, so a change made through the record
 * reaches a running loop. Events read the pane when they are sent.
 */
#include "voice/listen_mode.h"

#include "util/runtime.h"
#include "util/time.h"
#include "voice/listen_loop.h"
#include "voice/sound_playback.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

void emit_all(AppContext& app, json::object payload) {
    app.shell().emit("talk", json::value(std::move(payload)));
}

// Reaches one window only; `emit_all` is for the "off" events, since another window may be showing
// the pane that went off.
void emit_to(AppContext& app, const std::string& window, json::object payload) {
    app.shell().emit_to(window, "talk", json::value(std::move(payload)));
}

// A start that failed leaves voice mode off, so that no unused helper stays loaded.
void leave_voice_mode_off(const std::shared_ptr<Voice>& voice) {
    // Undoes what a start set on `voice`. It also serves a start whose helper failed, where this
    // start has not set a sink yet.
    voice->listening.store(false);
    set_listen_sink(*voice, nullptr);
    stop_whisper_when_idle(voice);
}

// Ends a run taken out of the record, tells every window that its pane is
// off, and hands back its threads, which end within a chunk wait.
std::shared_ptr<OwnedThreads> end_run(AppContext& app, ListenRun run) {
    // The caller has to let go of the returned threads outside `run_lock`, because their join can
    // last a chunk wait.
    run.stop->store(true);
    emit_all(app, json::object{{"pane", current_pane(*run.pane)}, {"state", "off"}});
    return std::move(run.threads);
}

// Joins a run's threads on the blocking pool before the switch goes on, so
// that no loop of an ended run still talks to the windows afterwards.
asio::awaitable<void> join_on_pool(AppContext& app, std::shared_ptr<OwnedThreads> threads) {
    if (!threads) co_return;
    // The join happens in the destructor of the last reference, so the pointer is moved into the
    // pool's task; a copy left in this coroutine would make the reset there a mere decrement.
    auto joining = app.runtime().run_blocking([threads = std::move(threads)]() mutable { threads.reset(); });
    co_await std::move(joining);
}

// Reading and emptying the record under one lock means that of two callers only one gets the run
// and ends it.
std::optional<ListenRun> take_run(Mode& mode) {
    std::lock_guard guard(mode.run_lock);
    return std::exchange(mode.run, std::nullopt);
}

}  // namespace

// Returns a copy, since a move may change the text as soon as the lock is released. The caller
// must not hold the holder's lock already.
std::string current_pane(PaneHolder& holder) {
    std::lock_guard guard(holder.lock);
    return holder.pane;
}

void send_talk_event(const TalkContext& context, json::object payload) {
    payload["pane"] = current_pane(*context.pane);
    // The bar borrows the payload before the window's emit moves it away, so these two steps
    // cannot be swapped.
    if (context.bar_talk) context.bar_talk(payload);
    emit_to(*context.app, context.window, std::move(payload));
}

// The sink shares ownership of the context and looks the pane up for each line, so lines that
// arrive after a move carry the new pane.
VoiceSink whisper_to_talk(std::shared_ptr<TalkContext> context) {
    return [context](json::value line) {
        emit_to(*context->app, context->window,
                json::object{{"whisper", std::move(line)}, {"pane", current_pane(*context->pane)}});
    };
}

asio::awaitable<std::expected<void, std::string>> start_listening(AppContext& app, const std::shared_ptr<Voice>& voice,
                                                                  const std::shared_ptr<Mode>& mode,
                                                                  ListenRequest request) {
    auto locking = mode->switching.lock();
    auto switching = co_await std::move(locking);

    if (!request.on) {
        // The "off" that `end_run` emits goes to the windows and not through the bar's hook, so
        // the bar is told here, even when no run exists.
        if (mode->bar_talk) mode->bar_talk(json::object{{"state", "off"}});
        if (auto run = take_run(*mode)) {
            auto joining = join_on_pool(app, end_run(app, std::move(*run)));
            co_await std::move(joining);
        }
        hush_speech(*mode->speech);
        leave_voice_mode_off(voice);
        co_return std::expected<void, std::string>{};
    }

    {
        // Declared outside the lock's scope: the old run is taken out under `run_lock` but joined
        // after its release, as a std::mutex must not be held across a co_await.
        std::optional<ListenRun> replaced;
        {
            std::lock_guard guard(mode->run_lock);
            // A run is moved only if it hears the same microphone (two requests for the default
            // count as the same) and is still alive. If the device of a run was unplugged, `ended`
            // is set and the same request builds a new run.
            if (mode->run && mode->run->mic == request.mic && !mode->run->stop->load() && !mode->run->ended->load()) {
                std::string old;
                {
                    std::lock_guard pane_guard(mode->run->pane->lock);
                    old = std::exchange(mode->run->pane->pane, request.pane);
                }
                // Asking again for the pane already served changes nothing, sends no event and
                // still succeeds.
                if (old != request.pane) {
                    emit_all(app, json::object{{"pane", old}, {"state", "off"}});
                    emit_to(app, request.window, json::object{{"pane", request.pane}, {"state", "listening"}});
                }
                co_return std::expected<void, std::string>{};
            }
            replaced = std::exchange(mode->run, std::nullopt);
        }
        if (replaced) {
            auto joining = join_on_pool(app, end_run(app, std::move(*replaced)));
            co_await std::move(joining);
        }
    }

    // From here on, every failing exit has to call `leave_voice_mode_off`, or the flag would stay
    // set with no run behind it.
    voice->listening.store(true);
    auto starting = start_whisper_helper(*voice);
    auto helper = co_await std::move(starting);
    if (!helper) {
        leave_voice_mode_off(voice);
        co_return std::unexpected(std::move(helper.error()));
    }

    auto holder = std::make_shared<PaneHolder>(request.pane);
    auto context = std::make_shared<TalkContext>(
        TalkContext{.app = &app, .window = request.window, .pane = holder, .bar_talk = mode->bar_talk});
    set_listen_sink(*voice, whisper_to_talk(context));
    // A helper that was already running may have reported ready before this sink was in place, so
    // the window is told here.
    if (whisper_ready(*voice))
        emit_to(app, request.window, json::object{{"pane", request.pane}, {"whisper", json::object{{"ready", true}}}});

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_chunk_channel();
    ListenLoopOptions loop{.context = context,
                           .voice = voice,
                           .speech = mode->speech,
                           .stop = stop,
                           .pane = holder,
                           .heard = mode->heard,
                           .ended = ended};
    // The receiver can only be moved, while `capture_thread` takes a std::function, which needs a
    // copyable callable; hence the shared pointer. `run_loop` moves the receiver out and so may
    // run only once.
    auto chunks = std::make_shared<ChunkReceiver>(std::move(receiver));
    auto threads = std::make_shared<OwnedThreads>(stop);
    const auto run_loop = [loop, chunks] { listen_loop(loop, std::move(*chunks)); };
    if (mode->test_feed) {
        auto fed = threads->start("feed", [sender = std::move(sender), stop, feed = mode->test_feed]() mutable {
            test_feed_thread(std::move(sender), stop, feed);
        });
        if (fed) fed = threads->start("listen", run_loop);
        if (!fed) {
            leave_voice_mode_off(voice);
            auto joining = join_on_pool(app, std::move(threads));
            co_await std::move(joining);
            co_return std::unexpected(std::string(kFailedInsideText));
        }
    } else if (app.test_run()) {
        leave_voice_mode_off(voice);
        co_return std::unexpected(std::string("A test run never opens the real microphone"));
    } else {
        auto report = std::make_shared<ReadyChannel>();
        auto captured = threads->start("mic", [mic = request.mic, sender = std::move(sender), report, run_loop]() mutable {
            capture_thread(std::move(mic), std::move(sender), report, run_loop);
        });
        if (!captured) {
            leave_voice_mode_off(voice);
            co_return std::unexpected(std::string(kFailedInsideText));
        }
        // The wait can last the full `kMicReadyWait`, so it blocks a pool thread and not the one
        // running this coroutine.
        auto waiting = app.runtime().run_blocking([report] { return report->wait_for(kMicReadyWait); });
        auto answer = co_await std::move(waiting);
        // An empty `answer` means no report came; a present one holding an error carries the
        // microphone's own text.
        if (!answer || !*answer) {
            leave_voice_mode_off(voice);
            // A capture thread that missed its report ends once its device call returns, without
            // running the loop; its join must not hold the switch, so the pool owns it.
            asio::post(app.runtime().blocking_pool(), [threads = std::move(threads)]() mutable { threads.reset(); });
            co_return std::unexpected(answer ? std::move(answer->error()) : std::string("The microphone did not answer"));
        }
    }

    // Recorded last, so a failed start leaves no run behind. `request.mic` is still intact here
    // because the capture thread was given a copy.
    std::lock_guard guard(mode->run_lock);
    mode->run = ListenRun{.mic = std::move(request.mic), .stop = stop, .pane = holder, .ended = ended, .threads = threads};
    co_return std::expected<void, std::string>{};
}

void stop_listening(Mode& mode) {
    std::shared_ptr<OwnedThreads> threads;
    if (auto run = take_run(mode)) {
        run->stop->store(true);
        threads = std::move(run->threads);
    }
    // Joined here: the program is ending, and its loop ends within a chunk wait.
    threads.reset();
    // The loop holds the same `speech`, so its worker is ended only after the loop has been
    // joined.
    stop_speech_worker(mode.speech);
}

std::expected<std::uint64_t, std::string> feed_test_sound(Mode& mode, const std::string& path, double gain) {
    if (!mode.test_feed) return std::unexpected(std::string("Only in a test run"));
    auto bytes = read_sound_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto sound = read_wav(*bytes);
    if (!sound) return std::unexpected(std::move(sound.error()));
    auto samples = resample_pcm(sound->samples, sound->rate, kListenRate);
    std::uint64_t queued = 0;
    std::int64_t now = 0;
    {
        std::lock_guard guard(mode.test_feed->lock);
        for (std::int16_t sample : samples) {
            // Clamped before the cast, since converting an out-of-range double is undefined:
            // 20,000 at gain 2 gives 40,000 and is stored as 32,767.
            const double scaled = std::clamp(static_cast<double>(sample) * gain, -32'768.0, 32'767.0);
            mode.test_feed->samples.push_back(static_cast<std::int16_t>(scaled));
        }
        // Counts samples still waiting from earlier feeds too, as they play first. The clock is
        // read under the same lock, so the feed thread cannot take samples between the two
        // readings.
        queued = mode.test_feed->samples.size();
        now = std::max<std::int64_t>(unix_millis_now(), 0);
    }
    // 16 samples last one millisecond, so 48,000 queued samples give the present time plus 3,000
    // ms.
    return static_cast<std::uint64_t>(now) + queued / (kListenRate / 1'000);
}

}  // namespace qv
