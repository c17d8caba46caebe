// Reading a camera's HTTP answer read by read: the outcome is the same however the reads are cut.
#include "motion/HTTPResponseReader.h"

#include <gtest/gtest.h>

TEST(HTTPResponseReader, SameAnswerHoweverTheReadsAreCut)
{
    using State = HTTPResponseReader::State;
    const QByteArray longHead = "HTTP/1.1 200 OK\r\nX: " + QByteArray(HTTPResponseReader::MaxHeadBytes, 'x') + "\r\n\r\nbody";
    const struct
    {
        const char* what;
        QByteArray bytes;
        bool close;
        State state;
        int status;
        QByteArray body;
    } cases[] = {
        {"stated length, bytes past it dropped", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false,
         State::Complete, 200, "hello"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n", false,
         State::Complete, 200, "hello!"},
        {"to the close", "HTTP/1.0 200 OK\r\n\r\n<r>0</r>", true, State::Complete, 200, "<r>0</r>"},
        {"stated length cut short by the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, State::Failed,
         200, ""},
        {"no status line", "HTP/1.1 200 OK\r\n\r\n", false, State::Failed, 0, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, State::Failed, 200, ""},
        {"length past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", false, State::Oversized, 200, ""},
        {"malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::Failed, 200,
         ""},
        {"head past its cap", longHead, true, State::Oversized, 0, ""},
        {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, State::Complete, 204, ""},
    };
    for (const auto& c : cases) {
        for (const qsizetype step : {qsizetype(1), qsizetype(3), qsizetype(64), c.bytes.size()}) {
            HTTPResponseReader reader;
            State state = State::Reading;
            for (qsizetype at = 0; at < c.bytes.size() && state == State::Reading; at += step)
                state = reader.Feed(c.bytes.mid(at, step));
            if (c.close)
                state = reader.Closed();
            EXPECT_EQ(state, c.state) << c.what << ", reads of " << step;
            if (c.state == State::Complete) {
                EXPECT_EQ(reader.Status(), c.status) << c.what;
                EXPECT_EQ(reader.TakeBody(), c.body) << c.what << ", reads of " << step;
            }
        }
    }
}
