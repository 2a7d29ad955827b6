// Reading the persona model's answer: the whole answer, and the answer as it
// streams in, fed piece by piece at every split point.
#include "screen/pemmo/answer_reading.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using Maybe = std::optional<std::string>;

// One text and what it gives while more may still come and once it is known to be complete. An
// empty optional means no command line was found.
struct LineCase {
    const char* text;
    Maybe partial;   // first_command_line(text, false)
    Maybe complete;  // first_command_line(text, true)
};

TEST(AnswerReading, the_first_command_line_skips_prose_fences_and_say_lines) {
    // The first text has no line break, so its line may still grow and counts only when complete.
    // The last has a whole first line and is read the same both ways, with the carriage return
    // trimmed off.
    const LineCase cases[] = {
        {"click 10 20 \"OK\"", std::nullopt, "click 10 20 \"OK\""},
        {"I will open it.\n  click 10 20 \"OK\"  \nsay \"Clicking OK\"", "click 10 20 \"OK\"", "click 10 20 \"OK\""},
        {"say \"Clicking OK\"\nclick 10 20 \"OK\"\n", "click 10 20 \"OK\"", "click 10 20 \"OK\""},
        // A say line alone counts only once the answer is complete.
        {"say \"I see the desktop\"\n", std::nullopt, "say \"I see the desktop\""},
        {"say \"I see the desktop\"", std::nullopt, "say \"I see the desktop\""},
        // A fence marker is never the line, even with a command on it; the lines inside are.
        {"```click 1 2 \"A\"\npress enter\n```", "press enter", "press enter"},
        {"```\nscroll 5 5 0 -120\n```\n", "scroll 5 5 0 -120", "scroll 5 5 0 -120"},
        {"Nothing here is a command.\nReally not.", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"type \"hello\r\n", std::nullopt, std::nullopt},  // an open quote is a wrong command, not a command
        {"type \"hello\"\r\npress enter", "type \"hello\"", "type \"hello\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_command_line(c.text, false), c.partial) << c.text;
        EXPECT_EQ(first_command_line(c.text, true), c.complete) << c.text;
    }
}

TEST(AnswerReading, a_streamed_line_counts_once_it_is_whole) {
    // While streaming, click and double count as soon as their second unescaped quote arrives,
    // without waiting for the line to end. Other commands wait for the line break, point included,
    // and a third quote makes a click unreadable.
    const std::pair<const char*, Maybe> cases[] = {
        {"click 410 220 \"Save\"", "click 410 220 \"Save\""},
        {"click 410 220 \"Sa", std::nullopt},
        {"click 410 220 \"Save\\\"", std::nullopt},        // the closing quote is escaped
        {"click 410 220", std::nullopt},                  // no quote: more may follow
        {"double 5 6 \"file.txt\"", "double 5 6 \"file.txt\""},
        {"type \"hello\"", std::nullopt},                 // not a pointing command: waits for its line break
        {"type \"hello\"\n", "type \"hello\""},
        {"point 1 2 \"here\"", std::nullopt},
        {"say \"x\"\nclick 1 2 \"OK\"", "click 1 2 \"OK\""},
        {"say \"x\"\n", std::nullopt},
        {"click 1 2 \"a \"b\" c\"", std::nullopt},        // more than two quotes
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(streamed_command_line(text), want) << text;
}

TEST(AnswerReading, say_text_waits_for_its_closing_quote_while_streaming) {
    struct SayCase {
        const char* text;
        Maybe partial, complete;
    };
    // An empty say is found text, "", and differs from no say at all. In the spaced case the quote
    // may still turn out to open a word, so it closes the text only when the line or the answer
    // ends. With two say lines the first one wins.
    const SayCase cases[] = {
        {"click 1 2 \"OK\"\nsay \"Clicking OK\"", "Clicking OK", "Clicking OK"},
        {"click 1 2 \"OK\"\nsay \"I am typ", std::nullopt, std::nullopt},
        {"say \"I am typing \"", std::nullopt, "I am typing"},  // a quote after white space may open the next word
        {"say \"\"", std::nullopt, ""},
        {"say \"Done \\\"", std::nullopt, std::nullopt},
        {"say \"  Clicking  \"\nmore", "Clicking", "Clicking"},
        {"click 1 2 \"OK\"", std::nullopt, std::nullopt},
        {"note \"x\"\nsay \"first\"\nsay \"second\"", "first", "first"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(say_line_text(c.text, false), c.partial) << c.text;
        EXPECT_EQ(say_line_text(c.text, true), c.complete) << c.text;
    }
}

TEST(AnswerReading, done_lines_give_their_text_and_other_lines_nothing) {
    // The word must open the line: "done" inside a click's label or at the end of a sentence gives
    // nothing. A bare done counts, with empty text.
    const std::pair<const char*, Maybe> cases[] = {
        {"done \"  Clicked OK \"", "Clicked OK"},
        {"done \"\"", ""},
        {"done", ""},
        {"finish \"All set\"", "All set"},
        {"click 1 2 \"done\"", std::nullopt},
        {"it is done", std::nullopt},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(done_text(line), want) << line;
}

TEST(AnswerReading, command_lines_are_every_trimmed_command_in_order) {
    // Mixes both kinds of line break, indentation, an empty line and two fence markers. The
    // command on the second marker's own line is dropped, while the one between the markers is
    // kept.
    const std::string text =
        "Here is the plan:\r\n"
        "  point 10 20 \"Menu\"\r\n"
        "```\n"
        "point 30 40 \"File\"\n"
        "```point 1 1 \"fenced\"\n"
        "\n"
        "say \"Open the menu\"\n"
        "done \"ok\"";
    EXPECT_EQ(command_lines(text), (std::vector<std::string>{"point 10 20 \"Menu\"", "point 30 40 \"File\"",
                                                             "say \"Open the menu\"", "done \"ok\""}));
    EXPECT_TRUE(command_lines("no commands at all").empty());
}

// What the watch found, and after how many bytes.
struct Seen {
    // Bytes fed at the moment of each find. Zero can stand for "not found" because the count is
    // raised before a piece is handed over, so a find is at least at byte 1.
    std::size_t first_at = 0, say_at = 0;
    // `early` is what came through the one-shot channel and `first_line` what the watch reported
    // before its close. `say` and `say_first` are the arguments of the say callback.
    Maybe early, first_line, say, say_first;
    int say_calls = 0;
    WatchedAnswer answer;
};

// Feeds the answer into a watch in the pieces given.
Seen watch_pieces(const std::vector<std::string>& pieces) {
    Seen seen;
    std::size_t fed = 0;
    auto [sender, receiver] = make_oneshot<std::string>();
    auto watch = std::make_shared<AnswerWatch>(
        std::move(sender),
        [&](Maybe say, const std::string& first) {
            // Counting the calls, and not just keeping the last, shows a say that is reported once
            // while streaming and again at the close.
            ++seen.say_calls;
            seen.say = std::move(say);
            seen.say_first = first;
            seen.say_at = fed;
        },
        AnswerWatch::Clock::now());
    NewsSink sink = helper_answer_watch(watch);
    // News without a text, or with one that is not a string, must be passed over. Neither is added
    // to `fed`, so a watch that did take them in would show up in the answer's text.
    sink(json::object{{"status", "ignored"}});
    sink(json::object{{"text", 12}});
    for (const auto& piece : pieces) {
        fed += piece.size();
        sink(json::object{{"text", piece}});
        if (!seen.first_at && watch->first_line()) seen.first_at = fed;
    }
    // Read before the close, so it holds what streaming found and not a line that only the whole
    // answer gives away.
    seen.first_line = watch->first_line();
    seen.answer = watch->close();
    // The early line, if it was sent, is waiting for the receiver.
    bool ready = false;
    // The receiver can only be awaited, so a small context runs one coroutine for it. run()
    // returns when there is nothing left to do, and `ready` tells whether the receive finished.
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { seen.early = (co_await receiver.receive()).value_or(""); ready = true; },
        boost::asio::detached);
    io.run();
    // A channel that closed without a value was turned into "" above. That and a receive that
    // never finished both mean that no early line was sent.
    if (!ready || seen.early == "") seen.early = std::nullopt;
    return seen;
}

// One byte per piece, the finest split there is, so a find can be tied to the exact byte that
// allowed it.
std::vector<std::string> bytes_of(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text) pieces.emplace_back(1, c);
    return pieces;
}

TEST(AnswerReading, the_watch_finds_the_click_at_its_closing_quote_and_the_say_at_its_own) {
    const std::string click = "click 10 20 \"OK\"";
    const std::string text = click + "\nsay \"Clicking OK\"";
    const Seen seen = watch_pieces(bytes_of(text));
    // The click is 16 bytes long and is found at byte 16, its closing quote. The whole text is 16
    // + 1 + 17 = 34 bytes, and the say is read at byte 34, before the close.
    EXPECT_EQ(seen.first_at, click.size()) << "found before the line break arrived";
    EXPECT_EQ(seen.early, click);
    EXPECT_EQ(seen.say_calls, 1);
    EXPECT_EQ(seen.say, "Clicking OK");
    EXPECT_EQ(seen.say_first, click);
    EXPECT_EQ(seen.say_at, text.size()) << "the say is read as soon as its quote closes";
    EXPECT_EQ(seen.answer.text, text);
    EXPECT_TRUE(seen.answer.first_found);
}

// Compares each answer cut in two with the same answer in one piece. The byte of the find may
// differ between them, but the text, the say and the number of say calls may not.
TEST(AnswerReading, every_split_of_an_answer_reads_the_same) {
    const std::string answers[] = {
        "click 10 20 \"OK\"\nsay \"Clicking OK\"",
        "Sure.\ntype \"hello\"\nsay \"Typing it\"\n",
        "say \"I would open Settings\"\nopen \"Settings\"",
        "done \"It is open\"",
        "say \"Only words\"",
        "I cannot see a button.",
        "```\nclick 5 6 \"Menu\"\n```",
    };
    for (const std::string& text : answers) {
        const Seen whole = watch_pieces({text});
        // Runs from 1 to size - 1, so neither of the two pieces is empty.
        for (std::size_t split = 1; split < text.size(); ++split) {
            const Seen two = watch_pieces({text.substr(0, split), text.substr(split)});
            EXPECT_EQ(two.answer.text, text);
            EXPECT_EQ(two.say_calls, whole.say_calls) << text << " split at " << split;
            EXPECT_EQ(two.say, whole.say) << text << " split at " << split;
            EXPECT_EQ(two.say_first, whole.say_first) << text << " split at " << split;
            // Streaming may find the line early, never a different one.
            if (two.first_line) {
                // Guarded because streaming may rightly find nothing, as with a last line that has
                // no line break. What it does find must be the line the complete answer gives.
                EXPECT_EQ(two.first_line, first_command_line(text, true)) << text << " at " << split;
            }
            // A line found while streaming is sent at once, and one that only the close finds is
            // not sent.
            EXPECT_EQ(two.early, two.first_line) << text << " split at " << split;
        }
    }
}

// The moments the reading functions give when read anew over every prefix,
// and at the end as the close reads.
Seen read_every_prefix(const std::vector<std::string>& pieces) {
    // A plain second way to the same results, slow because it rereads all the text for each piece.
    // The watch is held against it, so it must stay built on the reading functions alone. It
    // leaves `early`, `say_first` and `answer` unset.
    Seen seen;
    std::string text;
    for (const auto& piece : pieces) {
        text += piece;
        // The assignment inside the condition is meant: the line is kept once found and not looked
        // for again, so `first_at` stays at the first find.
        if (!seen.first_line && (seen.first_line = streamed_command_line(text))) seen.first_at = text.size();
        // The say is looked for only after a command line is known, but both may be found with the
        // same piece.
        if (seen.first_line && !seen.say_calls)
            if (auto say = say_line_text(text, false)) {
                seen.say = std::move(say);
                seen.say_at = text.size();
                seen.say_calls = 1;
            }
    }
    // As the close does: the say call from the whole answer when streaming made none.
    if (!seen.say_calls && first_command_line(text, true)) {
        seen.say = say_line_text(text, true);
        seen.say_at = text.size();
        seen.say_calls = 1;
    }
    return seen;
}

// The last piece may be shorter than the others. The size must not be zero, or the loop would not
// advance.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    return pieces;
}

TEST(AnswerReading, the_watch_finds_what_reading_every_prefix_anew_finds_at_the_same_byte) {
    // Texts where a reader that keeps its place could go wrong: escaped and surplus quotes, blanks
    // after a closing quote, a fence with a command on it. In UTF-8 the no-break space takes two
    // bytes, so small pieces cut it in half.
    const std::string answers[] = {
        "click 10 20 \"OK\"\nsay \"Clicking OK\"",
        "say \"First the words\"\r\nthen prose\n  type \"abc\"  \r\n",
        "```click 1 2 \"A\"\nsay \"fenced\"\n```\npress enter\nsay \"Pressing\\\" it\"\n",
        "click 1 2 \"a \"b\" c\"\nmove 3 4\n",
        "point 5 6 \"Here\"   \t\nsay \"spaced \" \nsay \"ok\"",
        "double 7 8 \"Row\"\u00a0\nsay \"Opening the row\"",
        "Just prose with \"quotes\" and no command.\nsay \"Nothing\"",
    };
    for (const std::string& text : answers)
        for (std::size_t size = 1; size <= 5; ++size) {
            const auto pieces = pieces_of(text, size);
            const Seen watched = watch_pieces(pieces);
            const Seen anew = read_every_prefix(pieces);
            EXPECT_EQ(watched.first_line, anew.first_line) << text << " in pieces of " << size;
            // Stricter than comparing results: the watch may be neither later nor earlier than a
            // full reading after the same piece.
            EXPECT_EQ(watched.first_at, anew.first_at) << text << " in pieces of " << size;
            EXPECT_EQ(watched.say, anew.say) << text << " in pieces of " << size;
            EXPECT_EQ(watched.say_at, anew.say_at) << text << " in pieces of " << size;
            EXPECT_EQ(watched.say_calls, anew.say_calls) << text << " in pieces of " << size;
        }
}

TEST(AnswerReading, a_long_answer_in_small_pieces_reads_as_it_does_whole_and_is_kept_to_its_bound) {
    std::string prose;
    while (prose.size() < 128 * 1024) prose += "The window shows a long list of settings, \"quoted\" here and there.\n";
    const std::string click = "click 410 220 \"Save\"";
    const std::string text = prose + click + "\nsay \"Saving it\"";
    const Seen seen = watch_pieces(pieces_of(text, 4));
    EXPECT_EQ(seen.first_line, click);
    // Rounds up to whole pieces of four. The prose is 1957 lines of 67 bytes, 131119 in all, and
    // the click adds 20, so its quote is byte 131139 and the piece holding it ends at 131140.
    EXPECT_EQ(seen.first_at, (prose.size() + click.size() + 3) / 4 * 4) << "found with the piece that closed its quote";
    EXPECT_EQ(seen.say, "Saving it");
    EXPECT_EQ(seen.say_calls, 1);
    EXPECT_EQ(seen.answer.text, text);

    // Without a sender and with an empty callback: the watch has to work when nobody waits for its
    // finds.
    AnswerWatch bounded(std::nullopt, {}, AnswerWatch::Clock::now());
    const std::string block(64 * 1024, 'x');
    // Goes on for at least one whole block beyond the bound, so the line sent afterwards lies
    // entirely past it, whatever the bound's value.
    for (std::size_t fed = 0; fed < kMostAnswerBytes + block.size(); fed += block.size())
        bounded.take(json::object{{"text", block}});
    // The leading line break would let the click start a line of its own, so it would be found if
    // it were kept.
    bounded.take(json::object{{"text", "\nclick 1 2 \"late\""}});
    const WatchedAnswer kept = bounded.close();
    EXPECT_EQ(kept.text.size(), kMostAnswerBytes);
    EXPECT_FALSE(kept.first_found) << "nothing past the bound is read";
}

TEST(AnswerReading, closing_the_watch_makes_the_say_call_from_the_whole_answer) {
    struct CloseCase {
        std::vector<std::string> pieces;
        int say_calls;
        Maybe say, first;
        bool first_found;
    };
    // In the first case the say call is made once with no text but with the type line, so the
    // caller learns of the command even without words. In the third, the line break completes the
    // type line while streaming and the second piece completes the say. With no command there is
    // no call.
    const CloseCase cases[] = {
        // The type line has no line break after it, so only the close finds it.
        {{"type \"hello\""}, 1, std::nullopt, "type \"hello\"", false},
        {{"say \"Just look\""}, 1, "Just look", "say \"Just look\"", false},
        {{"type \"hi\"\nsay \"Typing", " hi\""}, 1, "Typing hi", "type \"hi\"", true},
        {{"No command here."}, 0, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Seen seen = watch_pieces(c.pieces);
        EXPECT_EQ(seen.say_calls, c.say_calls) << c.pieces.front();
        EXPECT_EQ(seen.say, c.say) << c.pieces.front();
        if (c.say_calls) {
            EXPECT_EQ(seen.say_first, c.first) << c.pieces.front();
        }
        // Tells whether the line was found while streaming. It stays false in the first two cases
        // although the close does find a line there.
        EXPECT_EQ(seen.answer.first_found, c.first_found) << c.pieces.front();
        EXPECT_FALSE(seen.early && !c.first_found) << "the early line goes only while streaming";
    }
}

TEST(AnswerReading, the_call_time_is_the_first_lines_or_the_whole_calls) {
    // Set three seconds back because take() reads the real clock: a line found right away is then
    // already at least 3000 ms into the call.
    const auto started = AnswerWatch::Clock::now() - std::chrono::seconds(3);
    AnswerWatch late(std::nullopt, {}, started);
    late.take(json::object{{"text", "I cannot help with that."}});
    // No command was found, so the time runs to the moment given to close(): 4500 ms after the
    // start.
    EXPECT_EQ(late.close(started + std::chrono::milliseconds(4500)).ms, 4500u);
    // The end is a second before the start. The time must be held at 0, as a negative one would
    // become a huge number in an unsigned value.
    EXPECT_EQ(AnswerWatch(std::nullopt, {}, started).close(started - std::chrono::seconds(1)).ms, 0u)
        << "a clock that reads earlier counts as no time";

    AnswerWatch quick(std::nullopt, {}, started);
    quick.take(json::object{{"text", "click 1 2 \"OK\""}});
    // The close is set a minute after the start, far from the first line at about 3000 ms, so the
    // two checks below can tell which of the two was used.
    const WatchedAnswer answer = quick.close(started + std::chrono::seconds(60));
    EXPECT_TRUE(answer.first_found);
    EXPECT_GE(answer.ms, 3000u);
    EXPECT_LT(answer.ms, 60000u) << "the time to the first line, not to the end";
}

}  // namespace
}  // namespace qv
