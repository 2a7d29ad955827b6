/*
 * Holds the Python program that the helper passes to its interpreter: it loads and warms the
 * model, says ready, then answers the lines from standard input in order until that closes. Real
 * standard output is kept for answers and sys.stdout points to standard error, so library prints
 * cannot break the JSON lines. A failed start sends an error without an id and exits, while a
 * failed sound is answered under its id and the loop goes on.
 */
#include "voice/kokoro_helper.h"

namespace qv {

const std::string& kokoro_script() {
    // Word times add the length of earlier parts: after 36000 samples `before` is 1500 ms, so a
    // token at 0.2 s gets 1700. The search position moves past each found word, so a repeated word
    // matches its next place. Indexes count UTF-16 units, so an emoji before a word shifts it by
    // two.
    static const std::string script = R"PY(import base64, io, json, sys, time
sys.stdout.reconfigure(encoding="utf-8", newline="\n")
sys.stdin.reconfigure(encoding="utf-8")
answers = sys.stdout
sys.stdout = sys.stderr


def tell(value):
    answers.write(json.dumps(value, ensure_ascii=False) + "\n")
    answers.flush()


def failure(error):
    return (type(error).__name__ + ": " + str(error))[:300]


def u16(text, i):
    return len(text[:i].encode("utf-16-le")) // 2


try:
    import warnings
    warnings.filterwarnings("ignore")
    import numpy as np
    import torch
    if not torch.cuda.is_available() or torch.cuda.mem_get_info()[0] < 1.5e9:
        raise RuntimeError("no room on the graphics card")
    from kokoro import KPipeline
    pipeline = KPipeline(lang_code="a", repo_id="hexgrad/Kokoro-82M", device="cuda")

    def make(text):
        parts, words, before, at = [], [], 0, 0
        for result in pipeline(text, voice="af_heart", speed=1.1):
            audio = result.audio
            if audio is None:
                continue
            audio = audio.detach().cpu().numpy() if hasattr(audio, "detach") else np.asarray(audio)
            for token in result.tokens or []:
                found = text.find(token.text, at) if token.text else -1
                if found < 0 or token.start_ts is None:
                    continue
                words.append([u16(text, found), int(before + token.start_ts * 1000)])
                at = found + len(token.text)
            parts.append(audio)
            before += len(audio) * 1000 / 24000
        sound = np.concatenate(parts) if parts else np.zeros(0, dtype=np.float32)
        pcm = (np.clip(sound, -1.0, 1.0) * 32767).astype("<i2").tobytes()
        return pcm, words

    for warm in ("Ready.", "Opening Settings to look for the file.",
                 "I need you to sign in, and then I will go on with the rest of it."):
        make(warm)
except Exception as error:
    tell({"error": failure(error)})
    sys.exit(1)

tell({"ready": True})
last = time.monotonic()
for raw in sys.stdin:
    line = json.loads(raw)
    try:
        if "wake" in line:
            if time.monotonic() - last > 1.0:
                make("Okay.")
                last = time.monotonic()
            continue
        taken = time.monotonic()
        last = taken
        pcm, words = make(line["text"])
        tell({"id": line["id"], "rate": 24000, "pcm": base64.b64encode(pcm).decode("ascii"),
              "words": words, "ms": round((time.monotonic() - taken) * 1000)})
    except Exception as error:
        tell({"id": line.get("id"), "error": failure(error)})
)PY";
    return script;
}

}  // namespace qv
