/*
 * Drives cancel tokens and one-shot channels across threads, with coroutines on a Runtime on one
 * side and std::async threads on the other. A test usually starts a coroutine that races a wait,
 * lets another thread cancel, send or drop, and collects both through finish. The registration
 * count does two jobs: reaching 1 tells the other thread that the wait is in place, and returning
 * to 0 shows that nothing was left behind. Tests of timing repeat for k_rounds, often alternating
 * a forced order with a free race.
 */
#include "util/cancel.h"

#include "util/oneshot.h"
#include "util/runtime.h"

#include "support/strand_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace asio::experimental::awaitable_operators;

// A wait that must lose every race it is in.
constexpr auto k_never = std::chrono::hours(1);
// Enough rounds to shake out the interleavings of a cancel and a wait.
constexpr int k_rounds = 300;

using testing::eventually;
using testing::finish;
using testing::k_deadline;
using testing::start;

// Which side of `token.wait() || other` finished first.
asio::awaitable<std::size_t> race_wait(CancelToken token, asio::awaitable<void> other) {
    // The index is 0 when the token's wait finished first and 1 when the other side did. The
    // operator cancels the loser and resumes here after both sides have ended, so a caller may
    // read the registration count as soon as the race returns.
    co_return (co_await (token.wait() || std::move(other))).index();
}

TEST(CancelToken, a_wait_on_a_cancelled_token_completes_at_once) {
    Runtime runtime;
    CancelToken token;
    token.cancel();
    const CancelToken copy = token;
    EXPECT_TRUE(copy.is_cancelled());
    // The rival sleeps for an hour, so index 0 can come only from the wait seeing the cancel made
    // before it started, here through a copy that shares the token's state.
    EXPECT_EQ(finish(start(runtime, [copy] { return race_wait(copy, sleep_for(k_never)); })), 0u);
    EXPECT_EQ(token.registration_count(), 0u);
}

TEST(CancelToken, a_cancel_from_another_thread_ends_a_pending_wait) {
    Runtime runtime;
    for (int round = 0; round < k_rounds; ++round) {
        CancelToken token;
        // Even rounds cancel while the wait is surely suspended, odd ones
        // race its start.
        auto canceller = std::async(std::launch::async, [token, round] {
            if (round % 2 == 0) {
                // A count of 1 means the wait has registered, so the cancel that follows has to
                // wake it. Without this step the even rounds would be free races like the odd
                // ones.
                EXPECT_TRUE(eventually([&] { return token.registration_count() == 1; }));
            }
            token.cancel();
        });
        EXPECT_EQ(finish(start(runtime, [token] { return race_wait(token, sleep_for(k_never)); })), 0u);
        // The race can end while the other thread is still inside cancel, so that thread is joined
        // before the count is read.
        finish(std::move(canceller));
        EXPECT_EQ(token.registration_count(), 0u);
    }
}

TEST(CancelToken, a_wait_that_loses_its_race_withdraws_so_a_cancel_during_or_after_is_harmless) {
    Runtime runtime;
    auto lose_to_a_post = [](CancelToken token) -> asio::awaitable<std::size_t> {
        const auto executor = co_await asio::this_coro::executor;
        // The posted handler is ready almost at once while the token is idle, so in the even
        // rounds the post wins with index 1 and the wait has to withdraw.
        co_return co_await race_wait(token, asio::post(executor, asio::use_awaitable));
    };
    for (int round = 0; round < k_rounds; ++round) {
        CancelToken token;
        if (round % 2 == 0) {
            EXPECT_EQ(finish(start(runtime, [&] { return lose_to_a_post(token); })), 1u);
            EXPECT_EQ(token.registration_count(), 0u);
            // With nothing registered any more, this cancel must find no trace of the finished
            // wait to resume.
            token.cancel();
        } else {
            // The cancel lands anywhere in the race, also while the lost
            // wait is being withdrawn.
            auto canceller = std::async(std::launch::async, [token] { token.cancel(); });
            // Either side may win here, so the index is left unchecked; what counts is that the
            // race ends and no registration stays.
            finish(start(runtime, [&] { return lose_to_a_post(token); }));
            finish(std::move(canceller));
            EXPECT_EQ(token.registration_count(), 0u);
        }
    }
}

TEST(CancelToken, cancelling_a_parent_reaches_every_descendant_but_never_the_reverse) {
    Runtime runtime;
    CancelToken parent;
    const CancelToken child = parent.child();
    const CancelToken grandchild = child.child();
    const CancelToken sibling = parent.child();
    // The token in the middle is a temporary that is gone after this line, yet a cancel of the
    // parent must still pass down to the grandchild.
    const CancelToken orphaned_grandchild = parent.child().child();

    // Cancelling one child first shows that a cancel travels neither up to the parent nor across
    // to a sibling.
    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    auto canceller = std::async(std::launch::async, [&] {
        EXPECT_TRUE(eventually([&] { return grandchild.registration_count() == 1; }));
        parent.cancel();
    });
    // The wait hangs on the grandchild while the cancel is made on the parent, so a pending wait
    // two levels down must be woken, not just a flag set.
    EXPECT_EQ(finish(start(runtime, [grandchild] { return race_wait(grandchild, sleep_for(k_never)); })), 0u);
    finish(std::move(canceller));
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(orphaned_grandchild.is_cancelled());
    // A child made after the cancel starts out cancelled.
    EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelToken, tokens_keep_no_dead_relative_alive) {
    auto marker = std::make_shared<int>();
    // The callback owns a copy of the marker, so once the local pointer is reset, the weak pointer
    // expires exactly when the callback is destroyed. That makes the lifetime of a token's state
    // visible from outside.
    const std::weak_ptr<int> watched = marker;

    // A child holding its parent's state would keep this callback alive.
    std::optional<CancelToken> parent(std::in_place);
    parent->on_cancel([marker] {});
    const CancelToken orphan = parent->child();
    marker.reset();
    parent.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(orphan.is_cancelled());

    // A parent holding its descendants would keep their callbacks alive.
    const CancelToken root;
    marker = std::make_shared<int>();
    const std::weak_ptr<int> child_watched = marker;
    {
        const CancelToken grandchild = root.child().child();
        grandchild.on_cancel([marker] {});
        marker.reset();
        // The middle token is already gone, but the root still carries one registration for this
        // line of descent. It must go with the grandchild, or a long-lived root would gather
        // entries for dead descendants.
        EXPECT_EQ(root.registration_count(), 1u);
        EXPECT_FALSE(child_watched.expired());
    }
    EXPECT_TRUE(child_watched.expired());
    EXPECT_EQ(root.registration_count(), 0u);
}

TEST(CancelToken, callbacks_run_exactly_once_and_at_once_when_already_cancelled) {
    const CancelToken token;
    std::atomic<int> kept = 0;
    std::atomic<int> removed = 0;
    std::atomic<int> self_removing = 0;
    token.on_cancel([&] { ++kept; });
    token.remove_on_cancel(token.on_cancel([&] { ++removed; }));
    std::size_t self = 0;
    // The callback reads its own id through the reference when it runs. That works because the id
    // is assigned here, before any thread cancels.
    self = token.on_cancel([&] {
        ++self_removing;
        token.remove_on_cancel(self);
    });
    token.on_cancel([] { throw std::runtime_error("a failing callback"); });
    // Four callbacks were added and one removed, which leaves the plain one, the one that removes
    // itself and the one that throws.
    EXPECT_EQ(token.registration_count(), 3u);

    std::vector<std::future<void>> cancellers;
    // Four threads cancel the same token together, yet the counters below must stand at one. The
    // throwing callback must neither keep the others from running nor let its error out of cancel,
    // where finish would rethrow it.
    for (int i = 0; i < 4; ++i) cancellers.push_back(std::async(std::launch::async, [token] { token.cancel(); }));
    for (auto& canceller : cancellers) finish(std::move(canceller));

    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(self_removing, 1);
    EXPECT_EQ(token.registration_count(), 0u);
    int late = 0;
    // On a cancelled token the callback runs inside on_cancel itself, and the id 0 says that
    // nothing was registered to remove later.
    EXPECT_EQ(token.on_cancel([&] { ++late; }), 0u);
    EXPECT_EQ(late, 1);
}

asio::awaitable<int> answer_after(std::chrono::steady_clock::duration delay, bool fail) {
    co_await sleep_for(delay);
    if (fail) throw std::runtime_error("the work failed");
    co_return 42;
}

TEST(CancelToken, race_cancel_gives_the_result_or_the_error_of_the_work_or_none_when_cancelled) {
    Runtime runtime;
    const CancelToken idle;
    EXPECT_EQ(finish(start(runtime, [idle] { return race_cancel(idle, answer_after({}, false)); })), 42);
    // The token never fires here, so the error must end the race by itself.
    EXPECT_THROW(finish(start(runtime, [idle] { return race_cancel(idle, answer_after({}, true)); })), std::runtime_error);
    // Work without a result gives something that tests true when it finished and false when it was
    // cancelled.
    EXPECT_TRUE(finish(start(runtime, [idle] { return race_cancel(idle, sleep_for({})); })));

    const CancelToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(finish(start(runtime, [cancelled] { return race_cancel(cancelled, answer_after(k_never, false)); })), std::nullopt);
    EXPECT_FALSE(finish(start(runtime, [cancelled] { return race_cancel(cancelled, sleep_for(k_never)); })));

    const CancelToken later;
    auto canceller = std::async(std::launch::async, [later] {
        EXPECT_TRUE(eventually([&] { return later.registration_count() == 1; }));
        later.cancel();
    });
    EXPECT_EQ(finish(start(runtime, [later] { return race_cancel(later, answer_after(k_never, false)); })), std::nullopt);
    finish(std::move(canceller));
}

TEST(Oneshot, a_value_sent_from_another_thread_arrives_whether_sent_before_or_during_the_receive) {
    Runtime runtime;
    for (int round = 0; round < k_rounds; ++round) {
        // A move-only payload shows that the value is moved through the channel, not copied.
        auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
        auto sending = std::async(std::launch::async, [sender = std::move(sender), round]() mutable {
            EXPECT_TRUE(sender.send(std::make_unique<int>(round)));
        });
        // Even rounds finish the send first, so the receive finds the value waiting; odd rounds
        // let the send land before, during or after the start of the receive.
        if (round % 2 == 0) finish(std::move(sending));
        auto got = finish(start(runtime, [receiver = std::move(receiver)] { return receiver.receive(); }));
        if (round % 2 == 1) finish(std::move(sending));
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, round);
    }
}

TEST(Oneshot, each_side_sees_the_other_leave) {
    Runtime runtime;
    // The receiver is passed by reference and stays with the caller, so a test can receive from it
    // twice.
    auto receive = [&](const OneshotReceiver<int>& receiver) {
        return finish(start(runtime, [&receiver] { return receiver.receive(); }));
    };
    {
        auto [sender, receiver] = make_oneshot<int>();
        { auto dropped = std::move(sender); }
        EXPECT_EQ(receive(receiver), std::nullopt);
    }
    // The sender now leaves at an arbitrary moment, so a receive that is already suspended must be
    // woken by the drop as well.
    for (int round = 0; round < k_rounds; ++round) {
        auto [sender, receiver] = make_oneshot<int>();
        // The callable lives as long as the future, so the drop is in its body.
        auto dropping = std::async(std::launch::async, [sender = std::move(sender)]() mutable { auto dropped = std::move(sender); });
        EXPECT_EQ(receive(receiver), std::nullopt);
        finish(std::move(dropping));
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        EXPECT_TRUE(sender.send(1));
        // The channel takes one value. The second send is refused and leaves the first in place,
        // and once that is taken a further receive ends empty instead of waiting.
        EXPECT_FALSE(sender.send(2));
        EXPECT_EQ(receive(receiver), 1);
        EXPECT_EQ(receive(receiver), std::nullopt);
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        { auto dropped = std::move(receiver); }
        EXPECT_FALSE(sender.send(1));
    }
}

TEST(Oneshot, a_receive_that_loses_to_a_cancel_leaves_the_channel_usable) {
    Runtime runtime;
    auto [sender, receiver] = make_oneshot<int>();
    const CancelToken token;
    auto canceller = std::async(std::launch::async, [token] {
        EXPECT_TRUE(eventually([&] { return token.registration_count() == 1; }));
        token.cancel();
    });
    auto raced = [&receiver, token]() -> asio::awaitable<std::size_t> {
        co_return (co_await (receiver.receive() || token.wait())).index();
    };
    // Nothing has been sent, so the token wins with index 1 and the pending receive is cancelled.
    // The send and receive below show that this neither closed the channel nor used up its one
    // value.
    EXPECT_EQ(finish(start(runtime, raced)), 1u);
    finish(std::move(canceller));
    EXPECT_TRUE(sender.send(7));
    EXPECT_EQ(finish(start(runtime, [&receiver] { return receiver.receive(); })), 7);
}

}  // namespace
}  // namespace qv
