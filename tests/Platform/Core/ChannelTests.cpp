/*
 * Exercises Channel, a queue between threads that can be bounded and ended by close or by an
 * error. It is used through blocking send and receive, and through a coroutine that awaits next()
 * on a TestMainQueue. Once a channel has ended, sends are refused and the refused value stays with
 * the caller. Values already queued are still delivered. After them receive returns nullopt for a
 * close or rethrows the stored exception for a failure, and only the first end counts. The async
 * tests check three things: a waiting consumer resumes only on its queue, it is woken once for a
 * batch of values, and once its scope is gone it is never resumed and takes no value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Core/Channel.h"

#include <stdexcept>
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"

using namespace platform;

namespace {

// Four threads each send 2000 (producer, index) pairs. Only each producer's own order is checked,
// because producers may interleave freely.
TEST(Channel, ValuesFromSeveralProducersArriveWholeAndInEachProducersOrder) {
    Channel<std::pair<int, int>> channel;
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) EXPECT_TRUE(channel.send(std::pair{p, i}));
        });
    // The map inserts 0 on a first lookup, so each producer's expected index starts at zero.
    std::map<int, int> nextExpected;
    for (int n = 0; n < producers * perProducer; ++n) {
        auto v = channel.receive();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->second, nextExpected[v->first]++) << "producer " << v->first;
    }
    for (auto& t : threads) t.join();
    // After all 8000 receives and the joins, nothing is left in the channel.
    EXPECT_EQ(channel.tryReceive(), std::nullopt);
    for (int p = 0; p < producers; ++p) EXPECT_EQ(nextExpected[p], perProducer);
}

TEST(Channel, CloseRefusesNewValuesButDeliversTheQueuedOnesThenEnds) {
    Channel<std::string> channel;
    EXPECT_TRUE(channel.send(std::string("first")));
    EXPECT_TRUE(channel.trySend(std::string("second")));
    channel.close();
    std::string late = "late";
    EXPECT_FALSE(channel.send(std::move(late)));
    // On refusal send must not move from its argument, so the string still reads "late".
    EXPECT_EQ(late, "late") << "a refused value must stay with the sender";
    EXPECT_FALSE(channel.trySend(late));
    EXPECT_EQ(channel.receive(), "first");
    EXPECT_EQ(channel.receive(), "second");
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_TRUE(channel.isClosed());
}

TEST(Channel, AnErrorEndArrivesAfterTheQueuedValuesAndOnlyTheFirstEndCounts) {
    Channel<int> channel;
    EXPECT_TRUE(channel.send(1));
    EXPECT_TRUE(channel.send(2));
    // fail returns true only for the first end of the channel.
    EXPECT_TRUE(channel.fail(std::make_exception_ptr(std::runtime_error("window 3 failed"))));
    EXPECT_FALSE(channel.fail(std::make_exception_ptr(std::runtime_error("later"))));
    // The end is already set by fail, so close changes nothing and the send below is refused.
    channel.close();  // ignored too
    EXPECT_FALSE(channel.send(3));
    EXPECT_EQ(channel.receive(), 1);
    EXPECT_EQ(channel.tryReceive(), 2);
    // The error is rethrown on every receive once the queue is empty, not just once.
    for (int i = 0; i < 2; ++i) {
        try {
            channel.receive();
            ADD_FAILURE() << "the end's error must be thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "window 3 failed");
        }
    }
    // A channel already closed keeps its normal ending.
    Channel<int> ended;
    ended.close();
    EXPECT_FALSE(ended.fail(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(ended.receive(), std::nullopt);
    // A normal end after values ends with nullopt.
    Channel<int> normal;
    EXPECT_TRUE(normal.send(7));
    // A null exception_ptr counts as a normal end: error() stays null and receive ends with
    // nullopt after the 7.
    EXPECT_TRUE(normal.fail(nullptr));
    EXPECT_EQ(normal.error(), nullptr);
    EXPECT_EQ(normal.receive(), 7);
    EXPECT_EQ(normal.receive(), std::nullopt);
}

TEST(Channel, AnErrorEndWakesABlockedReceiver) {
    Channel<int> channel;
    std::string seen;
    std::thread consumer([&] {
        try {
            channel.receive();
        } catch (const std::exception& e) {
            seen = e.what();
        }
    });
    // The sleep makes it likely that the consumer is already blocked in receive when fail runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    channel.fail(std::make_exception_ptr(std::runtime_error("segmentation failed")));
    consumer.join();
    EXPECT_EQ(seen, "segmentation failed");
}

TEST(Channel, CloseWakesABlockedReceiver) {
    Channel<int> channel;
    // got starts at 1, so a nullopt afterwards shows that receive returned and its result was
    // stored.
    std::optional<int> got = 1;
    std::thread consumer([&] { got = channel.receive(); });
    channel.close();
    consumer.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, BoundedChannelRefusesTrySendWhenFullAndSendWaitsForRoom) {
    // Capacity 2: the two trySends fill it and the trySend of 3 is refused.
    Channel<int> channel(2);
    EXPECT_TRUE(channel.trySend(1));
    EXPECT_TRUE(channel.trySend(2));
    std::string third = "kept";
    // A channel of capacity 1 checks that a refused trySend also leaves the moved-from string
    // untouched.
    Channel<std::string> strings(1);
    EXPECT_TRUE(strings.trySend(std::string("in")));
    EXPECT_FALSE(strings.trySend(std::move(third)));
    EXPECT_EQ(third, "kept");
    EXPECT_FALSE(channel.trySend(3));
    // send(3) blocks until receiving 1 makes room. The join waits for that send, so 2 and then 3
    // follow in order.
    std::thread producer([&] { EXPECT_TRUE(channel.send(3)); });
    EXPECT_EQ(channel.receive(), 1);
    producer.join();
    EXPECT_EQ(channel.receive(), 2);
    EXPECT_EQ(channel.receive(), 3);
    EXPECT_EQ(channel.size(), 0u);
}

// Collects values until next() yields an empty optional. It clears alwaysOnQueue for good if any
// resumption runs off q.
Task<std::vector<int>> consume(Channel<int>* channel, TestMainQueue* q, bool* alwaysOnQueue) {
    std::vector<int> got;
    for (;;) {
        auto v = co_await channel->next();
        *alwaysOnQueue = *alwaysOnQueue && q->isCurrent();
        if (!v) break;
        got.push_back(*v);
    }
    co_return got;
}

TEST(Channel, AsyncConsumerWaitsOnTheQueueAndEndsWhenClosed) {
    TestMainQueue q;
    Channel<int> channel;
    bool alwaysOnQueue = true;
    std::optional<std::vector<int>> result;
    channel.send(1);
    spawn(q, consume(&channel, &q, &alwaysOnQueue), [&](Outcome<std::vector<int>> o) { result = std::move(o).get(); });
    // This drain starts the task, which takes 1 and then suspends on the empty channel.
    q.drain();
    EXPECT_FALSE(result);
    channel.send(2);
    channel.send(3);
    // Both values are sent while the consumer is suspended, yet one job takes both 2 and 3 before
    // it suspends again.
    EXPECT_EQ(q.drain(), 1u) << "one wake-up for values sent before the consumer ran";
    channel.close();
    // close wakes the consumer to end its loop, which delivers {1, 2, 3} to the completion.
    q.drain();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(alwaysOnQueue);
}

TEST(Channel, AsyncConsumerReceivesWhatOtherThreadsSend) {
    TestMainQueue q;
    Channel<int> channel;
    bool alwaysOnQueue = true;
    std::optional<std::vector<int>> result;
    spawn(q, consume(&channel, &q, &alwaysOnQueue), [&](Outcome<std::vector<int>> o) { result = std::move(o).get(); });
    q.drain();
    std::thread producer([&] {
        for (int i = 0; i < 500; ++i) channel.send(i);
        channel.close();
    });
    // runUntil pumps the queue while the producer thread sends. The assertion fails if runUntil
    // gives up before the result arrives.
    ASSERT_TRUE(q.runUntil([&] { return result.has_value(); }));
    producer.join();
    ASSERT_EQ(result->size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ((*result)[i], i);
    EXPECT_TRUE(alwaysOnQueue);
}

TEST(Channel, ADestroyedWaitingConsumerIsNotResumedAndLosesNoValue) {
    TestMainQueue q;
    Channel<int> channel;
    bool alwaysOnQueue = true;
    {
        // The scope is destroyed while the consumer is suspended in next(), which must withdraw
        // its wait.
        TaskScope scope(q);
        scope.spawn(consume(&channel, &q, &alwaysOnQueue));
        q.drain();
    }
    channel.send(7);
    // No job runs after the send, because the destroyed consumer was not scheduled, and 7 stays
    // queued for tryReceive.
    EXPECT_EQ(q.drain(), 0u);
    EXPECT_EQ(channel.tryReceive(), 7);
}

}  // namespace
