// Reading a 401's challenges: lists in one header or several, quoted strings, token68, schemes not answered,
// and which challenge is taken.
#include "link/HttpChallenge.h"

#include <gtest/gtest.h>

#include <QUrl>

namespace {

// Stands in for the header list of a 401 reply: one WWW-Authenticate entry per value, in the given
// order, so a row with two values tests two headers and a row with commas tests one header holding
// a list.
cHttpChallenge::Headers challenges(const QList<QByteArray>& values)
{
    // An unrelated header comes first, so Take has to pick by name, and the "no challenge" row
    // still hands over a list that isn't empty.
    cHttpChallenge::Headers headers{{"Content-Type", "text/plain"}};
    for (const QByteArray& value : values)
        headers.append({"WWW-Authenticate", value});
    return headers;
}

} // namespace

TEST(HttpChallenge, TakesTheBestChallengeItCanAnswer)
{
    // Rows that offer both schemes with a usable Digest expect Digest whether it stands before or
    // after Basic, so position must not decide.
    const struct
    {
        const char* what;
        QList<QByteArray> headers;
        const char* answer; // start of the answer; null: not taken
        // Rows that leave this out get the empty string, which any answer contains, so the second
        // check then passes by itself.
        const char* holds = ""; // also in the answer
    } cases[] = {
        {"basic", {"Basic realm=\"cam\""}, "Basic "},
        {"scheme in any case", {"dIGEST realm=cam, NONCE=n"}, "Digest ", "realm=\"cam\", nonce=\"n\""},
        {"digest after basic in one header", {"Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\""}, "Digest ",
         "realm=\"d\""},
        {"digest after basic in two headers", {"Basic realm=\"b\"", "Digest realm=\"d\", nonce=\"n\""}, "Digest "},
        {"quoted commas, escapes and spaces", {"Digest realm = \"a, \\\"b\\\"\" , nonce=\"n,=\", Basic realm=x"},
         "Digest ", "realm=\"a, \\\"b\\\"\", nonce=\"n,=\""},
        {"empty elements and a token68 before",
         {", ,Negotiate abc+/==, , Basic realm=\"b\",, Digest nonce=n,realm=d ,"}, "Digest ", "realm=\"d\""},
        {"tab as whitespace", {"Digest\trealm=\"a\tb\",\tnonce=n"}, "Digest ", "realm=\"a\tb\""},
        {"md5-sess", {"Digest realm=d, nonce=n, qop=\"auth,auth-int\", algorithm=md5-sess"}, "Digest ",
         "algorithm=MD5-sess, qop=auth"},
        {"sha-256", {"Digest realm=d, nonce=n, qop=auth, algorithm=SHA-256"}, "Digest ", "algorithm=SHA-256"},
        {"no qop", {"Digest realm=d, nonce=n"}, "Digest ", "algorithm=MD5, response="},
        // Digests not answered here leave Basic, or nothing.
        {"unknown algorithm", {"Digest realm=d, nonce=n, algorithm=SHA-512-256", "Basic realm=b"}, "Basic "},
        {"auth-int only", {"Digest realm=d, nonce=n, qop=auth-int"}, nullptr},
        {"session without qop", {"Digest realm=d, nonce=n, algorithm=MD5-sess"}, nullptr},
        {"no nonce", {"Digest realm=d"}, nullptr},
        {"a parameter twice", {"Digest realm=d, nonce=n, nonce=m"}, nullptr},
        {"a quote never closed", {"Digest realm=\"d, nonce=n"}, nullptr},
        {"NTLM and Negotiate", {"NTLM", "Negotiate", "Negotiate YIIBhgYGKwYBBQUCoIIB"}, nullptr},
        {"no challenge", {}, nullptr},
        // A control byte anywhere refuses the whole answer, the Basic beside it included.
        {"NUL", {QByteArray("Digest realm=\"a#b\", nonce=n").replace('#', '\0'), "Basic realm=b"}, nullptr},
        {"ESC in another header", {"Basic realm=b", "Digest realm=d, nonce=\"n\x1b\""}, nullptr},
        {"VT", {"Basic realm=\"b\x0b\""}, nullptr},
        {"DEL", {"Digest realm=d, nonce=n, opaque=\"\x7f\""}, nullptr},
    };
    for (const auto& c : cases) {
        // A new object for each row: Known() after a refusal then speaks of this row alone, not of
        // a challenge kept from an earlier one.
        cHttpChallenge challenge;
        const bool taken = challenge.Take(challenges(c.headers));
        // A wrong verdict ends the whole test here, because the lines below read c.answer, which
        // is null for a refused row.
        ASSERT_EQ(taken, c.answer != nullptr) << c.what;
        if (!taken) {
            EXPECT_FALSE(challenge.Known()) << c.what;
            continue;
        }
        const QByteArray answer = challenge.Answer(QStringLiteral("admin"), QStringLiteral("pw"), "GET", "/x");
        EXPECT_TRUE(answer.startsWith(c.answer)) << c.what << ": " << answer.toStdString();
        EXPECT_TRUE(answer.contains(c.holds)) << c.what << ": " << answer.toStdString();
    }
}

TEST(HttpChallenge, ARefusedChallengeKeepsTheOneBefore)
{
    cHttpChallenge challenge;
    ASSERT_TRUE(challenge.Take(challenges({"Digest realm=d, nonce=n, qop=auth"})));
    EXPECT_FALSE(challenge.Take(challenges({"NTLM"})));
    // This one names nonce m and is refused for the ESC in its realm. The answer checked below
    // must still carry nonce n, which shows that a refusal leaves no half-read parameters behind.
    EXPECT_FALSE(challenge.Take(challenges({"Digest realm=\"\x1b\", nonce=m"})));
    EXPECT_TRUE(challenge.IsDigest());
    EXPECT_TRUE(challenge.Answer(QStringLiteral("admin"), QStringLiteral("pw"), "GET", "/x").contains("nonce=\"n\""));
}

TEST(HttpChallenge, ANameWithControlBytesGoesEncoded)
{
    cHttpChallenge challenge;
    ASSERT_TRUE(challenge.Take(challenges({"Digest realm=d, nonce=n"})));
    // CR and LF in the name would end the header line and let "X: 1" pass as a header of its own.
    // The expected form carries them as bytes in percent notation: CR is %0D, LF %0A, the colon
    // %3A and the space %20.
    const QByteArray answer = challenge.Answer(QStringLiteral("ad\r\nX: 1"), QStringLiteral("pw"), "GET", "/x");
    EXPECT_TRUE(answer.startsWith("Digest username*=UTF-8''ad%0D%0AX%3A%201, ")) << answer.toStdString();
}
