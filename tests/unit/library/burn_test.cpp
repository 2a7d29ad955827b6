// The pieces of the usage scan: row ids, log times, the resets of a weekly
// limit, burn.json and the walk that finds the logs.
#include "library/burn.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace qv {
namespace {

namespace fs = std::filesystem;

// The expected numbers were computed outside the program, so they catch a change in the hashed
// byte layout that a comparison of the function with itself would miss.
TEST(RowId, ids_are_siphash_1_3_over_the_count_and_the_marked_texts) {
    // Computed with `openssl mac -macopt hexkey:00000000000000000000000000000000
    // -macopt c-rounds:1 -macopt d-rounds:3 -macopt size:8 SIPHASH` over the
    // byte layout, the 8-byte result read little-endian and shifted right by 11.
    EXPECT_EQ(row_id({}), 6663133188528371U);
    EXPECT_EQ(row_id({"msg_01ABC"}), 7847765509119969U);
    EXPECT_EQ(row_id({"2026-01-05T10:00:00.123Z", "12345"}), 6901268716893412U);
    // Two empty texts differ from no text at all because the count is hashed too.
    EXPECT_EQ(row_id({"", ""}), 7555318990221075U);
    EXPECT_EQ(row_id({"/home/ann/.gemini/antigravity-cli/brain/b1/.system_generated/logs/transcript_full.jsonl", "null"}),
              3719446549757352U);
    EXPECT_EQ(row_id({"Grüße"}), 3848162167197272U);
    // The marks keep the texts apart: "ab" then "" is not "a" then "b".
    EXPECT_NE(row_id({"ab", ""}), row_id({"a", "b"}));
    // Shifting 64 bits right by 11 leaves 53, the widest whole number a double holds exactly.
    EXPECT_LT(row_id({"any"}), 1ULL << 53);
}

TEST(ParseLogTime, rfc3339_times_with_an_offset_are_read_as_utc_seconds) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    };
    // An offset is taken off to reach UTC: 09:30 at +01:30 and 03:00 at -05:00 are both 08:00Z.
    // Fractions round down, not toward zero, so half a second before 1970 is -1. A time without an
    // offset or without seconds is refused, as are an impossible date, hour 24 and blanks around
    // the text.
    const std::vector<Case> cases = {
        {"2027-01-15T08:00:00Z", 1'800'000'000},
        {"2027-01-15t08:00:00z", 1'800'000'000},
        {"2027-01-15 08:00:00Z", 1'800'000'000},
        {"2027-01-15T09:30:00+01:30", 1'800'000'000},
        {"2027-01-15T03:00:00-05:00", 1'800'000'000},
        {"2027-01-15T08:00:00.999999999Z", 1'800'000'000},
        {"1969-12-31T23:59:59.5Z", -1},
        {"1970-01-01T00:00:00Z", 0},
        {"2027-01-15T08:00:00", std::nullopt},
        {"2027-01-15", std::nullopt},
        {"2027-02-30T08:00:00Z", std::nullopt},
        {"2027-01-15T24:00:00Z", std::nullopt},
        {"2027-01-15T08:00Z", std::nullopt},
        {" 2027-01-15T08:00:00Z", std::nullopt},
        {"2027-01-15T08:00:00Z ", std::nullopt},
        {"1800000000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_time(c.text), c.seconds) << c.text;
}

TEST(WeeklyResets, a_new_window_marks_the_reset_of_the_old_one_by_the_rules) {
    // A NaN compares false with everything, so a check that merely rejects use below 2 would let
    // it through; the case with this value guards against that.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        // Each reading is its time, the percentage used and the announced end of its window, as in
        // {100, 50, 1000}.
        std::vector<LimitMark> readings;
        std::string resets;
    };
    // An hour decides most cases. Against an end at 10000, a first reading at 6400 is 3,600
    // seconds early and still on time, so the reset is dated 10000; one at 2799 is early and dates
    // the reset itself. Ends of 10000, 13600 and 10000 again count as one window, whose end
    // follows the latest reading and whose use stays at the peak of 60. An end of 6399 is 3,601
    // seconds back, so that reading is ignored together with its 90 percent.
    const std::vector<Case> cases = {
        {"a reading after the announced end dates the reset at that end",
         {{100, 50, 1000}, {2000, 3, 700000}}, R"([{"at":1000,"used":50.0,"early":false}])"},
        {"a first reading long before the end that fell is an early reset, dated at the reading",
         {{100, 50, 100000}, {2000, 3, 700000}}, R"([{"at":2000,"used":50.0,"early":true}])"},
        {"an early first reading that did not fall more than a point is no reset",
         {{100, 50, 100000}, {2000, 49.5, 700000}}, "[]"},
        {"a window used below 2 percent is no reset", {{100, 1.9, 1000}, {2000, 3, 700000}}, "[]"},
        {"a window whose reading is not a number is no reset", {{100, kNaN, 1000}, {2000, 3, 700000}}, "[]"},
        {"one reading is no reset", {{100, 50, 1000}}, "[]"},
        {"readings are taken in time order, equal times as listed",
         {{2000, 3, 700000}, {100, 50, 1000}}, R"([{"at":1000,"used":50.0,"early":false}])"},
        {"readings of the same window move its end and keep its highest use",
         {{100, 20, 10000}, {200, 60, 13600}, {300, 40, 10000}, {20000, 1, 700000}},
         R"([{"at":10000,"used":60.0,"early":false}])"},
        {"a reading announcing an end more than an hour earlier changes nothing",
         {{100, 20, 10000}, {200, 90, 6399}, {20000, 1, 700000}}, R"([{"at":10000,"used":20.0,"early":false}])"},
        {"a first reading more than an hour before the end is early, a later window used 0 percent no reset",
         {{100, 80, 10000}, {2799, 0, 700000}, {800000, 0, 1400000}}, R"([{"at":2799,"used":80.0,"early":true}])"},
        {"a reading an hour before the end is on time",
         {{100, 80, 10000}, {6400, 0, 700000}}, R"([{"at":10000,"used":80.0,"early":false}])"},
        {"no readings", {}, "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(weekly_resets(c.readings)), c.resets) << c.name;
}

TEST(BurnFile, the_book_is_written_compactly_and_read_back_in_any_field_order) {
    BurnBook book;
    // Codex is entered first, yet the expected text lists claude first: logs are written in path
    // order, not in the order they were added.
    auto& codex = book.entry("/home/ann/.codex/sessions/b.jsonl");
    codex.second.seen = Seen{.to = 812, .total = 160, .marks = {{1'800'000'000, 40.0, 1'800'500'000}}, .head = 99};
    EXPECT_EQ(book.offer(codex, {7, 1'800'000'000, 30, 20, 50}), BurnBook::Offer::Counted);
    book.add_folded(codex, {.hour = 3600, .fresh = 1, .out = 2, .again = 3}, false);
    // `codex` is used again further down, so `entry` must hand out references that stay valid when
    // another log is added.
    auto& claude = book.entry("/home/ann/.claude/projects/a \"q\".jsonl");
    claude.second.seen = Seen{.to = 5, .tail = {{1, -5, 0, true}}};
    EXPECT_EQ(book.offer(claude, {1, -5, 0, 0, 0}), BurnBook::Offer::Counted);
    // Id 1 at time -5 already belongs to claude's log. The copy is held: its nines replace nothing
    // and codex gains no row, but claude's entry now lists 1 under `shared`.
    EXPECT_EQ(book.offer(codex, {1, -5, 9, 9, 9}), BurnBook::Offer::Held) << "a copy in a later log";
    const std::string text = burn_file_text(book);
    // A row is its id, time, fresh, out and again counts. Claude's log has no folded hours, so
    // neither of the folded keys is written for it.
    EXPECT_EQ(text, R"({"/home/ann/.claude/projects/a \"q\".jsonl":{"to":5,"total":0,"rows":[[1,-5,0,0,0]],"marks":[],)"
                    R"("head":0,"tail":[[1,-5,0,true]],"shared":[1]},)"
                    R"("/home/ann/.codex/sessions/b.jsonl":{"to":812,"total":160,"rows":[[7,1800000000,30,20,50]],)"
                    R"("marks":[[1800000000,40.0,1800500000]],"head":99,"tail":[],"folded":[[3600,1,2,3]],)"
                    R"("folded_shared":false}})");
    auto again = parse_burn_file(text);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == book);

    // Three accepted shapes: an object with its keys in another order and an unknown one, a list
    // of four, and a list whose fifth item is the head. Where no tail is given it is made from the
    // rows, so [1,2,3,4,5] becomes {1, 2, 4, true}: id, time, out, and whether the row counted.
    auto other_forms = parse_burn_file(
        R"({"a":{"marks":[[1,2,3]],"rows":[],"extra":[1],"total":4,"to":5},"b":[6,0,[[1,2,3,4,5]],[]],"c":[1,2,[],[],3]})");
    ASSERT_TRUE(other_forms);
    EXPECT_EQ(other_forms->logs().at("a").seen, (Seen{.to = 5, .total = 4, .marks = {{1, 2.0, 3}}}));
    EXPECT_EQ(other_forms->logs().at("b").seen, (Seen{.to = 6, .tail = {{1, 2, 4, true}}}));
    EXPECT_EQ(other_forms->logs().at("c").seen, (Seen{.to = 1, .total = 2, .head = 3}));
    ASSERT_EQ(other_forms->rows().size(), 1U);
    EXPECT_EQ(other_forms->rows().at(1).owner->first, "b");
}

TEST(BurnFile, an_earlier_versions_file_with_every_row_reads_as_each_answer_once) {
    // Every row of each log, as the earlier version kept them: the answer 1
    // in two logs and twice in one, 3 updated in its place.
    auto book = parse_burn_file(R"({"/p/b":{"to":30,"total":0,"rows":[[1,10,5,5,5],[4,40,1,1,1]],"marks":[]},)"
                                R"("/p/a":{"to":20,"total":0,"rows":[[1,10,5,5,5],[3,30,2,2,2],[1,50,6,6,6]],"marks":[],"head":7}})");
    ASSERT_TRUE(book);
    // Five rows go in and three answers come out. /p/b stands first in the text, but logs are
    // taken in path order, so /p/a owns answer 1 and the copy in /p/b only marks it as shared.
    ASSERT_EQ(book->rows().size(), 3U);
    const auto& one = book->rows().at(1);
    EXPECT_EQ(one.owner->first, "/p/a");
    EXPECT_TRUE(one.shared);
    EXPECT_EQ(one.out, 5U) << "the first row of the first log counts";
    EXPECT_EQ(book->rows().at(3).owner->first, "/p/a");
    EXPECT_FALSE(book->rows().at(3).shared);
    EXPECT_EQ(book->rows().at(4).owner->first, "/p/b");
    // The tail keeps the rows that did not count as well, flagged false: the second row of answer
    // 1 here, and its copy in /p/b.
    EXPECT_EQ(book->logs().at("/p/a").seen.tail, (std::vector<TailRow>{{1, 10, 5, true}, {3, 30, 2, true}, {1, 50, 6, false}}));
    EXPECT_EQ(book->logs().at("/p/b").seen.tail, (std::vector<TailRow>{{1, 10, 5, false}, {4, 40, 1, true}}));
    EXPECT_EQ(book->logs().at("/p/a").seen.head, 7U);
}

TEST(BurnFile, any_fault_makes_the_whole_file_count_as_empty) {
    // This entry must parse on its own, or the refusals below would prove nothing about the faulty
    // entry set beside it.
    const std::string good = R"("a":{"to":1,"total":0,"rows":[[1,2,3,4,5]],"marks":[[1,2.5,3]]})";
    EXPECT_TRUE(parse_burn_file("{" + good + "}"));
    // Each entry has one fault, and the good log is lost with it. Types are strict: 1.0 is no
    // whole number for `to`, 1 is no true in a tail and 0 is no false for `folded_shared`.
    for (const std::string bad : {
             R"({"to":-1,"total":0,"rows":[],"marks":[]})",
             R"({"to":1.0,"total":0,"rows":[],"marks":[]})",
             R"({"total":0,"rows":[],"marks":[]})",
             R"({"to":1,"total":0,"rows":[[1,2.5,3,4,5]],"marks":[]})",
             R"({"to":1,"total":0,"rows":[[1,2,3,4]],"marks":[]})",
             R"({"to":1,"total":0,"rows":[[-1,2,3,4,5]],"marks":[]})",
             R"({"to":1,"total":0,"rows":[],"marks":[[1,null,3]]})",
             R"({"to":1,"total":0,"rows":[],"marks":[[1,2,3.5]]})",
             R"({"to":1,"total":0,"rows":[],"marks":[],"head":-2})",
             R"({"to":1,"total":0,"rows":[],"marks":[],"tail":[[1,2,3]]})",
             R"({"to":1,"total":0,"rows":[],"marks":[],"tail":[[1,2,3,1]]})",
             R"({"to":1,"total":0,"rows":[],"marks":[],"shared":[-1]})",
             R"({"to":1,"total":0,"rows":[],"marks":[],"folded":[[1,2,3]]})",
             R"({"to":1,"total":0,"rows":[],"marks":[],"folded":[[1,2,3,4]],"folded_shared":0})",
             R"([1,0,[]])",
             R"("seen")",
         })
        EXPECT_FALSE(parse_burn_file("{" + good + R"(,"b":)" + bad + "}")) << bad;
    EXPECT_FALSE(parse_burn_file("{" + good + "} x"));
    EXPECT_FALSE(parse_burn_file("[]"));
    EXPECT_FALSE(parse_burn_file(""));
}

TEST(FindJsonlFiles, the_walk_takes_jsonl_files_to_its_depth_and_follows_no_links) {
    testing::TempDir root;
    const auto touch = [&](const fs::path& relative) {
        fs::create_directories((root / relative.string()).parent_path());
        std::ofstream(root / relative.string()) << "{}\n";
    };
    // Only four of the last five names here are to be passed over: the ending must be exactly
    // .jsonl in lower case, and a bare ".jsonl" is a hidden name without an extension. "..jsonl"
    // does have one and is taken.
    for (const char* file : {"top.jsonl", "a/one.jsonl", "a/b/two.jsonl", "a/b/c/three.jsonl", "a/b/c/d/four.jsonl",
                             "x.json", "x.jsonl.bak", ".jsonl", "a/UPPER.JSONL", "a/..jsonl"})
        touch(file);
    // A folder with a fitting name is no log. If the links below were followed, the files under
    // `a` and the top file would be listed twice.
    fs::create_directories(root / "e.jsonl");
    fs::create_directory_symlink(root / "a", root / "linked");
    fs::create_symlink(root / "top.jsonl", root / "link.jsonl");

    const auto names = [&](int depth) {
        std::vector<fs::path> found;
        find_jsonl_files(root.path(), depth, found);
        std::vector<std::string> relative;
        for (const auto& path : found) relative.push_back(path.lexically_relative(root.path()).string());
        // Folders are read in no fixed order, so the names are sorted before they are compared.
        std::sort(relative.begin(), relative.end());
        return relative;
    };
    EXPECT_EQ(names(0), (std::vector<std::string>{"top.jsonl"}));
    EXPECT_EQ(names(4), (std::vector<std::string>{"a/..jsonl", "a/b/c/d/four.jsonl", "a/b/c/three.jsonl",
                                                  "a/b/two.jsonl", "a/one.jsonl", "top.jsonl"}));
    // Depth counts the folders below the root, so 3 loses just a/b/c/d/four.jsonl of the six files
    // found at depth 4.
    EXPECT_EQ(names(3).size(), 5U);

    std::vector<fs::path> none;
    // A root that is missing, or that is itself a file, adds nothing and raises no error.
    find_jsonl_files(root / "missing", 8, none);
    find_jsonl_files(root / "top.jsonl", 8, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qv
