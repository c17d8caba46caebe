// The cameras' own secrets are hidden by value from every text that passes URLSecrets::Hidden, in every form
// a library may quote them, for as long as their camera has them.
#include "base/KnownSecrets.h"
#include "base/LogSink.h"
#include "base/URLSecrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A camera's registration for the length of a test.
struct Owner
{
    explicit Owner(const QStringList& secrets) { KnownSecrets::Set(this, secrets); }
    ~Owner() { KnownSecrets::Drop(this); }
};

} // namespace

TEST(KnownSecrets, ACamerasSecretsGoInEveryFormWhereverTheyStand)
{
    const Owner camera({QStringLiteral("S3c r/t@#"), QStringLiteral("bobby"), QStringLiteral("p%C3%A4ss")});
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"Porch: login as bobby with S3c r/t@# refused", "Porch: login as  with  refused"},
        {"GET /x?p=S3c%20r%2Ft%40%23", "GET /x?p="},
        {"GET /x?p=S3c%20r%2ft%40%23", "GET /x?p="},
        {"the password was päss", "the password was "},
        {"the password was p%C3%A4ss", "the password was "},
        // Taken out, a secret around which the same secret stood is taken out too.
        {"bobbobbyby", ""},
        // With the secrets out first, a URL the rules alone would hide whole keeps its host and what follows.
        {"Porch: rtsp://bobby:S3c r/t@#@cam/live: Could not connect", "Porch: rtsp://cam/live: Could not connect"},
        {"nothing of theirs", "nothing of theirs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(URLSecrets::Hidden(QString::fromUtf8(c.in)).toStdString(), c.out);
        EXPECT_EQ(LogSink::Clean(QString::fromUtf8(c.in)).toStdString(), c.out);
    }
}

// Under the floor a value is hidden by the URL rules alone: "1" or "on" would blank every line's numbers and words.
TEST(KnownSecrets, ValuesTooShortToHideByValueAreLeftToTheURLRules)
{
    const Owner camera({QStringLiteral("1"), QStringLiteral("on"), QStringLiteral("abc"), QString()});
    EXPECT_EQ(URLSecrets::Hidden(QStringLiteral("channel 1 is on")), QStringLiteral("channel 1 is on"));
    EXPECT_EQ(URLSecrets::Hidden(QStringLiteral("rtsp://cam/x?channel=1 on abc")), QStringLiteral("rtsp://cam/x?channel= on "));
}

TEST(KnownSecrets, ASecretIsHiddenWhileItsCameraHasIt)
{
    const QString line = QStringLiteral("user Zq7first, user Zq7second");
    {
        const Owner first({QStringLiteral("Zq7first")});
        const Owner second({QStringLiteral("Zq7second")});
        EXPECT_EQ(URLSecrets::Hidden(line), QStringLiteral("user , user "));
        // An edit: the new secrets in place of the old.
        KnownSecrets::Set(&first, {QStringLiteral("Zq7third")});
        EXPECT_EQ(URLSecrets::Hidden(line), QStringLiteral("user Zq7first, user "));
        EXPECT_EQ(URLSecrets::Hidden(QStringLiteral("Zq7third")), QString());
    }
    EXPECT_EQ(URLSecrets::Hidden(line), line);
}

// Cameras come and go on the main thread while every thread logs.
TEST(KnownSecrets, SecretsChangeWhileOtherThreadsHideTexts)
{
    const Owner kept({QStringLiteral("Zq7kept")});
    std::atomic<bool> stop{false};
    std::atomic<int> shown{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            while (!stop.load())
                if (URLSecrets::Hidden(QStringLiteral("a Zq7kept b")) != QStringLiteral("a  b"))
                    ++shown;
        });
    int owners[20];
    for (int round = 0; round < 50; ++round)
        for (int& owner : owners) {
            KnownSecrets::Set(&owner, {QStringLiteral("Zq7-%1").arg(round)});
            if (round % 2)
                KnownSecrets::Drop(&owner);
        }
    stop = true;
    for (std::thread& t : loggers)
        t.join();
    for (int& owner : owners)
        KnownSecrets::Drop(&owner);
    EXPECT_EQ(shown.load(), 0);
}
