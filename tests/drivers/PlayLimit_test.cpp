// The size bound of an answer on a connection the packets share (TCP, TLS), at the worker's looks: what the
// client took off the connection against what the packets it took account for. An answer comes whole between
// two packets and is cut once past the bound however much the packets before it were allowed; nothing a healthy
// stream leaves uncounted (records TLS adds past the allowance, packets dropped on a channel nobody set up, a
// packet half read) is ever cut, however long it plays; and a client that reads nothing meanwhile changes
// nothing.
#include "drivers/rtsp/OpenLimit.h"
#include "drivers/rtsp/PlayLimit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace {

constexpr uint64_t kBound = cOpenLimit::kLargestOpening;

// What came on the connection between two looks: bytes the client took, and what the packets among them account
// for.
struct Step
{
    uint64_t taken;
    uint64_t carried;
};

struct Row
{
    const char* name;
    std::function<std::vector<Step>()> looks;
    int cutAt; // the look the bound's words are due at; -1: never
};

std::vector<Step> repeated(Step step, int times)
{
    return std::vector<Step>(size_t(times), step);
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Ten looks of a stream at 20 Mbit/s: 125 KB a look (50 ms), carried as taken.
const std::vector<Step> kPlaying = repeated({125000, 125000}, 10);

} // namespace

TEST(PlayLimitTest, AnAnswerOnASharedConnectionIsCutPastItsBoundAndAHealthyStreamNever)
{
    const Row rows[] = {
        {"a healthy stream over TCP, for an hour", [] { return repeated({125000, 125000}, 72000); }, -1},
        // Each packet's allowance above what its records really add: the rest falls for as long as it plays.
        {"a healthy stream over TLS, allowed more than its records add", [] { return repeated({125000, 140000}, 72000); }, -1},
        // A server whose records add more than allowed: 1 KB a look left over, 72 MB in an hour.
        {"a healthy stream over TLS, allowed less than its records add", [] { return repeated({126000, 125000}, 72000); }, -1},
        // A camera sending a stream nobody set up, as fast as the one taken: half of what comes is dropped.
        {"packets on a channel nobody set up", [] { return repeated({250000, 125000}, 72000); }, -1},
        {"a client that reads nothing", [] { return kPlaying + repeated({0, 0}, 1000); }, -1},
        {"answers within the bound, packets between them",
         [] { return kPlaying + repeated({1000000, 0}, 3) + kPlaying + repeated({1000000, 0}, 3) + kPlaying; }, -1},
        {"an answer after the packets, 1 MB a look", [] { return kPlaying + repeated({1000000, 0}, 10); }, 10 + 4},
        {"an answer that begins at once after the latest packets",
         [] { return kPlaying + std::vector<Step>{{125000 + 3500000, 125000}} + repeated({1000000, 0}, 10); }, 11},
        // The packets' allowance over a long play, 15 KB a look, lowers nothing once the answer comes.
        {"an answer after a long play over TLS",
         [] { return repeated({125000, 140000}, 72000) + repeated({1000000, 0}, 10); }, 72000 + 4},
        {"an answer at the first look's heels", [] { return std::vector<Step>{{1000, 1000}} + repeated({2000000, 0}, 5); }, 3},
        {"an answer just at the bound, then packets",
         [] { return kPlaying + repeated({kBound / 4, 0}, 4) + kPlaying; }, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cPlayLimit limit(std::chrono::seconds(1));
        uint64_t taken = 0, carried = 0;
        int cut = -1;
        const std::vector<Step> looks = row.looks();
        for (size_t look = 0; look < looks.size() && cut < 0; ++look) {
            taken += looks[look].taken;
            carried += looks[look].carried;
            const QString why = limit.OverShared(taken, carried);
            if (!why.isEmpty()) {
                EXPECT_EQ(why, QStringLiteral("the camera sent more than 4194304 bytes in answer to a request, not taken"));
                cut = int(look);
            }
        }
        EXPECT_EQ(cut, row.cutAt);
    }
}
