// The worker threads: tasks run in the order posted, a wait for them to end says whether they did, and a
// pool that goes waits for the task running and drops the ones not begun.
#include "base/WorkerThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(WorkerThreads, OneThreadRunsTasksInOrderAndTheWaitForThemIsBounded)
{
    std::atomic<bool> release{false}, entered{false};
    std::mutex lock;
    std::vector<int> ran;
    auto pool = std::make_unique<cWorkerThreads>(1, "test workers");
    EXPECT_TRUE(pool->WaitForIdle(0ms)); // nothing posted yet
    pool->Post([&] {
        entered = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        const std::lock_guard hold(lock);
        ran.push_back(1);
    });
    for (int i = 2; i <= 5; ++i)
        pool->Post([&, i] {
            const std::lock_guard hold(lock);
            ran.push_back(i);
        });
    EXPECT_FALSE(pool->WaitForIdle(50ms)); // the first task holds the one thread
    release = true;
    ASSERT_TRUE(pool->WaitForIdle(5000ms));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));

    // Going away: the task running ends first, the one behind it never begins.
    release = false;
    entered = false;
    std::atomic<bool> begun{false};
    pool->Post([&] {
        entered = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    pool->Post([&] { begun = true; });
    while (!entered)
        std::this_thread::sleep_for(1ms);
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    pool.reset();
    EXPECT_TRUE(release); // it waited for the running task
    releaser.join();
    EXPECT_FALSE(begun);
}

TEST(WorkerThreads, ManyPostersLoseNoTask)
{
    cWorkerThreads pool(4, "test workers");
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                pool.Post([&] { ++done; });
        });
    for (std::thread& t : posters)
        t.join();
    ASSERT_TRUE(pool.WaitForIdle(10000ms));
    EXPECT_EQ(done, 8000);
}

// With a chooser, a free thread takes the task whose key it picks (here the lowest key, the oldest among
// equals) rather than the oldest.
TEST(WorkerThreads, AChooserPicksTheNextTaskByItsKey)
{
    std::atomic<bool> release{false};
    std::mutex lock;
    std::vector<int> ran;
    static const int keys[3] = {};
    std::vector<std::vector<cWorkerThreads::Key>> offered;
    cWorkerThreads pool(1, "test workers", [&](const std::vector<cWorkerThreads::Key>& queued) {
        offered.push_back(queued);
        return size_t(std::min_element(queued.begin(), queued.end()) - queued.begin());
    });
    std::atomic<bool> entered{false};
    pool.Post([&] {
        entered = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    while (!entered)
        std::this_thread::sleep_for(1ms);
    const struct
    {
        int task, key;
    } posted[] = {{1, 2}, {2, 0}, {3, 1}, {4, 0}, {5, 2}};
    for (const auto& p : posted)
        pool.Post(
            [&, task = p.task] {
                const std::lock_guard hold(lock);
                ran.push_back(task);
            },
            &keys[p.key]);
    release = true;
    ASSERT_TRUE(pool.WaitForIdle(5000ms));
    EXPECT_EQ(ran, (std::vector<int>{2, 4, 3, 1, 5}));
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), (std::vector<cWorkerThreads::Key>{&keys[2], &keys[0], &keys[1], &keys[0], &keys[2]}));
}
