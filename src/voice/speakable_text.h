// Answers written in markdown, turned into text worth reading aloud, cut
// into sentences, and read aloud sentence by sentence while they stream in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct Speech;

// Plain sentences, one line per line of prose: code, tables, links'
// addresses, tags and markdown marks are left out. While the answer is not
// `done`, a last line that may open a table or code is left out too.
[[nodiscard]] std::string spoken_text(std::string_view text, bool done);

struct SplitSentences {
    std::vector<std::string> sentences;
    std::size_t covered = 0;  // bytes of the input the sentences cover
};

// Sentences end at a line feed, or at ".", "!" or "?" before white space; a
// full stop at the very end waits for what follows unless `last` is set.
// Pieces without a letter or digit are dropped.
[[nodiscard]] SplitSentences split_sentences(std::string_view text, bool last);

// Queues the sentences of a pane's growing answer that have not been
// queued yet; `fresh` starts a new answer and `done` ends it.
void read_answer_aloud(const std::shared_ptr<Speech>& speech, const std::string& pane, std::string_view text, bool done,
                       bool fresh);

}  // namespace qv
