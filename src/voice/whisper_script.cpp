/*
 * Keeps the Python program that the helper child runs, as text built into the binary and joined on
 * first use. The child loads a model, makes one slow first pass over noise, starts a thread that
 * queues the JSON objects from standard input, and only then says it is ready. Its main loop
 * empties the queue into a batch, answers the pieces first and then moves the typing turn on, so
 * both kinds of work share one model without a lock. An exception while loading or recognising
 * becomes one error line and exit code 1; the end of input leaves with code 0.
 */
#include "voice/whisper_helper.h"

#include "util/linux_words.h"

namespace qv {

namespace {

// The script, split where it names the missing model in the Linux words.
constexpr std::string_view kBeforeModelText = R"py(# The Whisper helper: JSON lines in, JSON lines out. Loads a model from
# ~/.cache/whisper once, says it is ready, then serves voice-typing turns
# and the pieces of voice mode. Nothing is downloaded, kept or sent.
import json
import os
import sys

out = sys.stdout
out.reconfigure(encoding="utf-8", newline="\n")
# Libraries print to standard error, never among the answers.
sys.stdout = sys.stderr


def say(value):
    out.write(json.dumps(value, ensure_ascii=False) + "\n")
    out.flush()


def leave(code):
    out.flush()
    sys.stderr.flush()
    # The input thread may still be reading: end at once, without waiting for it.
    os._exit(code)


def fail(exc):
    say({"error": (type(exc).__name__ + ": " + str(exc))[:300]})
    leave(1)


try:
    import base64
    import binascii
    import queue
    import threading
    import time

    import numpy as np
    import torch
    import whisper

    RATE = 16000
    STEP = 0.45
    LONGEST = 24
    FRAME = RATE // 50
    BLOCK = RATE // 10
    NEAR = RATE // 5

    folder = os.path.join(os.path.expanduser("~"), ".cache", "whisper")
    large = os.path.join(folder, "large-v3-turbo.pt")
    small = os.path.join(folder, "base.pt")
    card = bool(os.path.isfile(large) and torch.cuda.is_available() and torch.cuda.mem_get_info()[0] > 2.5e9)
    if card:
        # No random filling before the file's weights, and no second copy of them.
        for kind in (torch.nn.Linear, torch.nn.Conv1d, torch.nn.Embedding, torch.nn.LayerNorm):
            kind.reset_parameters = lambda self: None
        saved = torch.load(large, map_location="cpu", mmap=True, weights_only=True)
        model = whisper.model.Whisper(whisper.model.ModelDimensions(**saved["dims"]))
        model.load_state_dict(saved["model_state_dict"], assign=True)
        model = model.to("cuda")
        for layer in model.modules():
            if isinstance(layer, torch.nn.LayerNorm):
                layer.float()
        model.eval()
    elif os.path.isfile(small):
        # A path, never a model name: a name would be downloaded.
        model = whisper.load_model(small, device="cpu")
    else:
        raise RuntimeError(")py";

// The first characters close the Python string that kBeforeModelText leaves open, so neither part
// parses alone. Sound is measured in frames of 320 samples, 20 ms: a pause needs 30 quiet frames
// in a row, 0.6 seconds, with something before it. A running turn is looked at again once 7200 new
// samples, 0.45 seconds, have come. settle moves text into done to keep the rest within 24
// seconds: for 30 seconds without a pause it cuts between seconds 18 and 24, in the middle of the
// softest 0.1-second block. At a pause, each side keeps 0.2 seconds of it.
constexpr std::string_view kAfterModelText = R"py(")

    def levels_of(sound):
        count = len(sound) // FRAME
        frames = sound[: count * FRAME].astype(np.float64).reshape(count, FRAME)
        return np.sqrt(np.mean(frames * frames, axis=1))

    def spoken(sound):
        # At least a fifth of a second clearly louder than the room.
        if len(sound) // FRAME < 12:
            return False
        levels = levels_of(sound)
        return int(np.sum(levels > max(0.006, 2 * np.percentile(levels, 10)))) >= 10

    def hear(sound, before):
        if not spoken(sound):
            return ""
        mel = whisper.log_mel_spectrogram(whisper.pad_or_trim(sound), n_mels=model.dims.n_mels, device=model.device)
        # On a short piece the model would only repeat the prompt.
        prompt = before[-200:] if len(sound) > 3 * RATE else ""
        options = whisper.DecodingOptions(language="en", without_timestamps=True, fp16=card, prompt=prompt or None)
        result = whisper.decode(model, mel, options)
        # Silence makes the model invent words, noise makes it repeat itself.
        if (result.no_speech_prob > 0.6 and result.avg_logprob < -0.5) or result.compression_ratio > 2.6:
            return ""
        return result.text.strip()

    # The first look is slow: make it before anyone waits for one.
    noise = np.random.default_rng(1).normal(0, 0.1, RATE).astype(np.float32)
    hear(np.concatenate([np.zeros(RATE, dtype=np.float32), noise]), "")
except Exception as exc:
    fail(exc)

inbox = queue.Queue()
END = object()


def read_input():
    # A line that is not a JSON object is skipped; the end always comes.
    try:
        for raw in sys.stdin.buffer:
            try:
                item = json.loads(raw.decode("utf-8"))
            except ValueError:
                continue
            if isinstance(item, dict):
                inbox.put(item)
    finally:
        inbox.put(END)


threading.Thread(target=read_input, daemon=True).start()
say({"ready": True, "card": card})


def samples_of(text):
    # None unless padded Base64 of whole 16-bit samples.
    if not isinstance(text, str):
        return None
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    if len(data) % 2:
        return None
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def join(a, b):
    return (a + " " + b).strip() if b else a


def quiet_place(sound):
    # The latest pause of at least 30 quiet frames with speech before it.
    count = len(sound) // FRAME
    if count < 40:
        return None
    levels = levels_of(sound)
    floor = max(0.004, 2.5 * np.percentile(levels, 10), 0.12 * np.percentile(levels, 95))
    quiet = levels < floor
    at = count
    while at > 0:
        while at > 0 and not quiet[at - 1]:
            at -= 1
        end = at
        while at > 0 and quiet[at - 1]:
            at -= 1
        if end - at >= 30 and at > 0:
            return at * FRAME, end * FRAME
    return None


def settle(sound, done, whole):
    # Takes finished pieces off the front of the turn's sound.
    while True:
        part = sound[: LONGEST * RATE]
        cut = None
        if not (whole and len(sound) <= len(part)):
            cut = quiet_place(part)
        if cut is None and len(sound) > len(part):
            # No pause in 24 seconds: cut in the softest tenth of the last six.
            tail = len(part) - 6 * RATE
            blocks = part[tail: tail + (6 * RATE // BLOCK) * BLOCK].astype(np.float64).reshape(-1, BLOCK)
            middle = tail + int(np.argmin(np.mean(blocks * blocks, axis=1))) * BLOCK + BLOCK // 2
            cut = (middle, middle)
        if cut is None:
            return sound, done
        start, end = cut
        done = join(done, hear(sound[: min(start + NEAR, end)], done))
        sound = sound[max(start, end - NEAR):]
        if len(sound) <= LONGEST * RATE:
            return sound, done


def rms(sound):
    return float(np.sqrt(np.mean(sound.astype(np.float64) ** 2))) if len(sound) else 0.0


empty = np.zeros(0, dtype=np.float32)
sound, done, looked, turn, shown = empty, "", 0, 0, ""
while True:
    batch = [inbox.get()]
    while True:
        try:
            batch.append(inbox.get_nowait())
        except queue.Empty:
            break
    pieces, newest, ended = [], None, False
    for item in batch:
        if item is END:
            leave(0)
        if "seg" in item:
            pcm = samples_of(item.get("pcm"))
            if pcm is None:
                continue
            if not item.get("live"):
                pieces.append((item["seg"], pcm))
            else:
                if newest is not None:
                    say({"seg": newest[0], "skipped": True})
                newest = (item["seg"], pcm)
        elif item.get("clear"):
            sound, done, looked, ended, turn, shown = empty, "", 0, False, item["clear"], ""
        elif item.get("end"):
            ended = True
        elif item.get("audio"):
            chunk = samples_of(item["audio"])
            if chunk is not None:
                sound = np.concatenate([sound, chunk])
    try:
        for number, pcm in pieces + ([newest] if newest else []):
            began = time.monotonic()
            text = hear(pcm, "")
            say({"seg": number, "text": text, "ms": round((time.monotonic() - began) * 1000)})
        if ended:
            sound, done = settle(sound, done, True)
            done = join(done, hear(sound, done))
            say({"turn": turn, "done": done, "live": "", "finished": True})
            sound, done, looked = empty, "", 0
        elif len(sound) - looked >= int(RATE * STEP):
            before = len(sound)
            sound, done = settle(sound, done, False)
            if len(sound) < before:
                shown = ""
            # Nobody has spoken yet: keep only the last second.
            if len(sound) > 3 * RATE and rms(sound) < 0.0015:
                sound = sound[-RATE:]
            looked = len(sound)
            heard = hear(sound, done)
            if heard:
                shown = heard
            say({"turn": turn, "done": done, "live": shown})
    except Exception as exc:
        fail(exc)
)py";

}  // namespace

// The text goes to the interpreter as the one argument after -c, which leaves standard input free
// for the JSON lines. It must therefore hold no NUL byte and stay under Linux's limit for a single
// argument, 128 KB with 4 KB pages. It runs with -I, as kWhisperCheck does, so the check and the
// script look for packages in the same places. Its keys must match the C++ side: an answer without
// seg would go to the typing sink, and whisper_transcribe_segment would wait until answer_wait ran
// out.
const std::string& whisper_script() {
    // Joined by the first call; a function-local static is initialised once even when threads
    // arrive together. The order is fixed, since the words land inside the quotes of the script's
    // RuntimeError: for words W the joined line reads raise RuntimeError("W"), and fail then
    // reports {"error": "RuntimeError: W"}, cut to 300 characters. The words must therefore hold
    // no double quote, line break or stray backslash, or Python would reject the whole script
    // before it could write an error line. Each part is made a std::string first because two
    // string views cannot be added.
    static const std::string script =
        std::string(kBeforeModelText) + std::string(linux_words::kNoWhisperModel) + std::string(kAfterModelText);
    // The reference stays valid until the program's statics are destroyed, and nothing changes the
    // string after it is built, so callers on several threads can read it without a lock.
    return script;
}

}  // namespace qv
