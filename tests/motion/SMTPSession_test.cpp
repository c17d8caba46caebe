/*
 * Feeds raw bytes to an SMTPSession without a socket and checks the replies, quit and overflow
 * flags that come back. One session takes all reads of a dialogue, since its buffer keeps the line
 * still waiting for its end. A fixed address and a counting clock make the replies predictable.
 */
#include "motion/SMTPSession.h"

#include <gtest/gtest.h>

namespace {

SMTPSession session()
{
    double next = 1000;
    // The first two readings are 1000.75 and 1001.5; the 1000.1001 expected in the table shows
    // both cut to whole numbers, not rounded.
    return SMTPSession("10.1.2.3", [next]() mutable { return next += 0.75; });
}

QByteArray replies(SMTPSession& s, std::initializer_list<const char*> reads)
{
    QByteArray all;
    for (const char* read : reads)
        all += s.Feed(read).replies;
    return all;
}

} // namespace

TEST(SMTPSession, AnswersEachVerbAndReadsMailDataWithoutReplies)
{
    const struct
    {
        std::initializer_list<const char*> reads;
        // The sender is what stands between the first "from: " and the next, so "a from: b" gives
        // "a " with its space, and "FROM:<cam@x>", lacking that separator, gives an empty one.
        const char* replies;
    } cases[] = {
        {{"HELO cam\r\n"}, "250 10.1.2.3\r\n"},
        {{"ehlo cam\r\n"}, "250 10.1.2.3\r\n"},
        {{"MAIL from: cam@x\r\n"}, "250 Sender cam@x Ok\r\n"},
        {{"MAIL FROM:<cam@x>\r\n"}, "250 Sender  Ok\r\n"},
        {{"MAIL from: a from: b\r\n"}, "250 Sender a  Ok\r\n"},
        {{"rcpt to: me@y\r\n"}, "250 Sender me@y Ok\r\n"},
        {{"RCPT TO:<me@y>\r\n"}, "250 Sender  Ok\r\n"},
        {{"NOOP\r\n", "\r\n", "HE\r\n"}, "250 Ok\r\n250 Ok\r\n250 Ok\r\n"},
        // Any line end counts; a CR ending one read and the LF starting the next are two line ends.
        {{"HELO a\nHELO b\rHELO c\r\n"}, "250 10.1.2.3\r\n250 10.1.2.3\r\n250 10.1.2.3\r\n"},
        {{"HELO a\r", "\nHELO b\r\n"}, "250 10.1.2.3\r\n250 Ok\r\n250 10.1.2.3\r\n"},
        {{"HE", "LO a\r\n"}, "250 10.1.2.3\r\n"},
        // Mail data, the empty line and a "QUIT" inside it included, gets no reply.
        {{"DATA\r\nSubject: x\r\n\r\nQUIT\r\nHELO\r\n"}, "354 Ok Send data ending with <CRLF>.<CRLF>\r\n"},
        {{"DATA\r\n..\r\n.\r\nHELO\r\n"},
         "354 Ok Send data ending with <CRLF>.<CRLF>\r\n250 Message received: 1000.1001.10.1.2.3\r\n250 10.1.2.3\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh session per case, or one left inside mail data would swallow the next case's
        // commands.
        SMTPSession s = session();
        EXPECT_EQ(replies(s, c.reads), QByteArray(c.replies)) << *c.reads.begin();
    }
}

TEST(SMTPSession, QuitEndsTheDialogueAndDropsWhatFollows)
{
    SMTPSession s = session();
    const SMTPSession::Output out = s.Feed("HELO x\r\nQUIT\r\nHELO y\r\n");
    EXPECT_TRUE(out.quit);
    EXPECT_EQ(out.replies, QByteArray("250 10.1.2.3\r\n221 10.1.2.3 ESMTP server closing connection\r\n"));
    EXPECT_TRUE(s.buffer.isEmpty());
    EXPECT_EQ(s.CloseLine(), QByteArray("221 10.1.2.3 ESMTP server closing connection\r\n"));
}

TEST(SMTPSession, AnUnterminatedLinePastTheLimitEndsTheConnection)
{
    SMTPSession s = session();
    EXPECT_FALSE(s.Feed(QByteArray(SMTPSession::MaxLineBytes, 'a')).overflow);
    // The limit itself is still allowed; one byte more, added to the buffered ones, is too many.
    EXPECT_TRUE(s.Feed("b").overflow);

    // Complete lines of any number do not count, only what waits for its line end.
    SMTPSession t = session();
    const SMTPSession::Output out = t.Feed(QByteArray(3000, 'a') + "\r\n" + QByteArray(3000, 'b'));
    EXPECT_FALSE(out.overflow);
    EXPECT_EQ(out.replies, QByteArray("250 Ok\r\n"));
    EXPECT_EQ(t.buffer.size(), 3000);
    // The 3000 bytes kept from the last read count too: 3000 + 1200 = 4200 is past the limit.
    EXPECT_TRUE(t.Feed(QByteArray(1200, 'c')).overflow);
}
