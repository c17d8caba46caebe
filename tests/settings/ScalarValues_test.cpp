/*
 * Checks how a CXML node turns numbers, booleans, dates and strings into stored bytes, and what
 * its typed getters make of those bytes. Typed setters are checked in both directions: stored()
 * shows the raw bytes, then the matching getter reads them back. Free text goes in through
 * SetStringValue or SetRawValue to show how the getters treat input that the setters would not
 * write. The last test calls TextForms::FormatNumber directly, without a node.
 */
#include "settings/CXML.h"
#include "settings/TextForms.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// The marker tells a missing key from one that holds empty text; both would otherwise compare as
// an empty array.
QByteArray stored(const CXML& node, const char* key)
{
    return node.RawValue(QString::fromLatin1(key)).value_or(QByteArray("<absent>"));
}

TEST(ScalarValues, DoubleTextFormAndReadBack)
{
    // The text keeps at most ten decimals, cuts trailing zeros and drops a lone zero before the
    // point, but keeps the point itself: 3 gives "3.", 0.1 gives ".1", and 0 is left with just
    // ".".
    const struct { double value; const char* text; } cases[] = {
        {3, "3."},     {0, "."},        {0.1, ".1"},   {2.0 / 3, ".6666666667"}, {1.0 / 3, ".3333333333"},
        {2.5, "2.5"},  {0.25, ".25"},   {12, "12."},   {-3.75, "-3.75"},         {-0.5, "-.5"},
        {12.75, "12.75"}, {1e12, "1000000000000."},
    };
    for (const auto& c : cases) {
        CXML node;
        node.SetDoubleValue("d", c.value);
        EXPECT_EQ(stored(node, "d"), QByteArray(c.text)) << c.value;
        // The expected value is rounded to ten decimals because the text holds no more: 1.0 / 3
        // comes back as 0.3333333333, which is too far from the original double for
        // EXPECT_DOUBLE_EQ.
        EXPECT_DOUBLE_EQ(node.GetDoubleValue("d"), std::round(c.value * 1e10) / 1e10) << c.text;
    }
}

TEST(ScalarValues, IntegerTextFormAndDoubleToInteger)
{
    CXML node;
    for (int32_t v : {15, -3, 0, INT_MIN, INT_MAX}) {
        node.SetIntegervalue("i", v);
        EXPECT_EQ(stored(node, "i"), QByteArray::number(v));
        EXPECT_EQ(node.GetIntegerValue("i"), v);
    }
    // An integer read of a fraction cuts toward zero: "12.75" gives 12, and "-.5" gives 0 rather
    // than -1.
    node.SetDoubleValue("d", 12.75);
    EXPECT_EQ(node.GetIntegerValue("d"), 12);
    node.SetDoubleValue("d", -0.5);
    EXPECT_EQ(node.GetIntegerValue("d"), 0);
}

TEST(ScalarValues, LeadingNumberRule)
{
    // Reading takes the number at the start of the text and stops at the first character that does
    // not fit, so "1,5" is 1 and "1.2.3" is 1.2. Text without a leading number is 0. The integer
    // getter clamps 99999999999 to INT_MAX, while the double getter keeps it.
    const struct { const char* text; double number; int32_t integer; } cases[] = {
        {"", 0, 0},        {"12abc", 12, 12}, {"3.9", 3.9, 3},   {"-3.9", -3.9, -3}, {"1,5", 1, 1},
        {"12.", 12, 12},   {".", 0, 0},       {"True", 0, 0},    {"-.5", -0.5, 0},   {"+7x", 7, 7},
        {" 128", 128, 128}, {"1.2.3", 1.2, 1}, {"99999999999", 99999999999.0, INT_MAX},
    };
    for (const auto& c : cases) {
        CXML node;
        node.SetStringValue("k", QString::fromLatin1(c.text));
        // The default of 42 must not show up in any row: the key is present, so unreadable text
        // counts as 0.
        EXPECT_DOUBLE_EQ(node.GetDoubleValue("k", 42), c.number) << c.text;
        EXPECT_EQ(node.GetIntegerValue("k", 42), c.integer) << c.text;
    }
}

TEST(ScalarValues, BooleanTextForm)
{
    CXML node;
    node.SetBooleanValue("b", true);
    EXPECT_EQ(stored(node, "b"), "True");
    node.SetBooleanValue("b", false);
    EXPECT_EQ(stored(node, "b"), "False");
    // Only the word "true", in any letter case, reads as true; "1" and "yes" do not.
    const struct { const char* text; bool value; } cases[] = {
        {"True", true}, {"true", true}, {"TRUE", true}, {"1", false}, {"yes", false}, {"False", false}, {"", false},
    };
    for (const auto& c : cases) {
        node.SetStringValue("b", QString::fromLatin1(c.text));
        EXPECT_EQ(node.GetBooleanValue("b"), c.value) << c.text;
        // The default is the opposite of the expected value, so a getter that fell back to it
        // would fail here.
        EXPECT_EQ(node.getBooleanValue("b", !c.value), c.value) << c.text;
    }
}

TEST(ScalarValues, DateTextForm)
{
    CXML node;
    const QDateTime march7(QDate(2016, 3, 7), QTime(9, 5, 0));
    node.SetDate("when", march7);
    // The month comes first and no field is padded with zeros: five past nine is written "9:5:0".
    EXPECT_EQ(stored(node, "when"), "3/7/2016 9:5:0");
    EXPECT_EQ(node.getDate("when"), march7);

    node.SetStringValue("when", "3/7/2016");
    // Text without a time part reads as midnight.
    EXPECT_EQ(node.getDate("when"), QDateTime(QDate(2016, 3, 7), QTime(0, 0)));
    node.SetStringValue("when", "12/31/2016 23:59:59");
    EXPECT_EQ(node.getDate("when"), QDateTime(QDate(2016, 12, 31), QTime(23, 59, 59)));
    // A present key always gives a date, also for text that holds none.
    node.SetStringValue("when", "");
    EXPECT_TRUE(node.getDate("when").isValid());
    // Fields far out of range (a tree from the link may hold anything) read without overflow.
    for (const char* text : {"-99999999999/1/2016 0:0:0", "99999999999/99999999999/99999999999 -99999999999:0:0"}) {
        // The result is dropped on purpose; the call only has to return for such fields.
        node.SetStringValue("when", text);
        (void)node.getDate("when");
    }

    const QDateTime fallback(QDate(2000, 1, 2), QTime(3, 4, 5));
    // Storing a null date removes the key set above, so the next read gives the caller's fallback.
    node.SetDate("when", QDateTime());
    EXPECT_FALSE(node.ObjectExists("when"));
    EXPECT_TRUE(node.getDate("when").isNull());
    EXPECT_EQ(node.getDate("when", fallback), fallback);
}

// Runs a test under a time zone given as a POSIX rule, so no zone database is needed.
struct LocalZone
{
    // qgetenv gives an empty array both for an unset and for an empty variable, so had records the
    // difference. Both members are filled before the body overwrites TZ.
    explicit LocalZone(const char* rule) : had(qEnvironmentVariableIsSet("TZ")), saved(qgetenv("TZ"))
    {
        qputenv("TZ", rule);
        // The C library takes up a changed TZ for local time through tzset, so it follows the
        // change here and in the destructor.
        tzset();
    }
    ~LocalZone()
    {
        if (had)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");
        tzset();
    }
    bool had;
    QByteArray saved;
};

TEST(ScalarValues, DatesInTheHourDaylightSavingSkips)
{
    // Clocks go from 02:00 to 03:00 on 29 March 2026 (UTC+1 to UTC+2), or from 00:00 to 01:00.
    const struct
    {
        const char* zone;
        const char* text;
        // The skipped time is read with the offset from before the change: 2:30 at UTC+1 is 1:30
        // UTC, which the clock then shows as 3:30 at UTC+2. In the XST row midnight at UTC-3 is
        // 3:00 UTC, shown as 1:00.
        QTime onTheClock;
        QTime utc;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "3/29/2026 2:30:0", QTime(3, 30), QTime(1, 30)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "3/29/2026 2:0:0", QTime(3, 0), QTime(1, 0)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "3/29/2026 3:0:0", QTime(3, 0), QTime(1, 0)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "3/29/2026 1:59:59", QTime(1, 59, 59), QTime(0, 59, 59)},
        {"XST3XDT,M3.5.0/0,M10.5.0/0", "3/29/2026", QTime(1, 0), QTime(3, 0)},
    };
    for (const auto& c : cases) {
        // The zone must stay in force until the UTC check below. It ends with each pass, so every
        // row starts from the original TZ.
        LocalZone zone(c.zone);
        CXML node;
        node.SetStringValue("when", c.text);
        // The 1999 default would be caught by the date check below if the skipped hour were
        // treated as unreadable.
        const QDateTime date = node.getDate("when", QDateTime(QDate(1999, 1, 1), QTime(0, 0)));
        ASSERT_TRUE(date.isValid()) << c.text;
        EXPECT_EQ(date.date(), QDate(2026, 3, 29)) << c.text;
        EXPECT_EQ(date.time(), c.onTheClock) << c.text;
        EXPECT_EQ(date.toUTC().time(), c.utc) << c.text;
    }
}

TEST(ScalarValues, AbsentAndEmptyKeys)
{
    CXML node;
    EXPECT_EQ(node.GetStringValue("x"), "");
    EXPECT_EQ(node.GetIntegerValue("x"), 0);
    EXPECT_EQ(node.GetDoubleValue("x"), 0);
    EXPECT_FALSE(node.GetBooleanValue("x"));
    EXPECT_TRUE(node.getDate("x").isNull());
    EXPECT_EQ(node.GetStringValue("x", "d"), "d");
    EXPECT_EQ(node.GetIntegerValue("x", 7), 7);
    EXPECT_EQ(node.GetDoubleValue("x", 2.5), 2.5);
    EXPECT_TRUE(node.getBooleanValue("x", true));

    // A present key never reads as the default, even when its text is empty.
    node.SetStringValue("x", "");
    EXPECT_EQ(node.GetStringValue("x", "d"), "");
    EXPECT_EQ(node.GetIntegerValue("x", 7), 0);
    EXPECT_FALSE(node.getBooleanValue("x", true));
}

TEST(ScalarValues, EncodedTextForms)
{
    CXML node;
    node.setEncryptedStringValue("p", "abc");
    EXPECT_EQ(stored(node, "p"), QByteArray::fromHex("656E00"
                                                     "59574A6A"));
    EXPECT_EQ(node.GetStringValue("p"), "abc");
    EXPECT_EQ(node.GetStringValue("p", "zzz"), "abc");
    EXPECT_EQ(node.GetIntegerValue("p"), 0);

    // Long text is broken into 76-character lines; the reader skips the breaks.
    const QString longText = QString::fromUtf8("Grüße ").repeated(30);
    node.setEncryptedStringValue("long", longText);
    // mid(3) drops the prefix, "en" and a zero byte. The 240 UTF-8 bytes make 320 Base64
    // characters, hence five lines; splitting at the line feed leaves the CR on the first one.
    const QList<QByteArray> lines = stored(node, "long").mid(3).split('\n');
    ASSERT_GT(lines.size(), 2);
    EXPECT_EQ(lines.first().size(), 77); // 76 characters and the CR
    EXPECT_EQ(node.GetStringValue("long"), longText);

    const QByteArray b64 = QByteArray("secret").toBase64();
    // Two wrappings are recognised, in either letter case: "en111" closed by "en000", and "en"
    // with a zero byte and no closing mark. When the closing mark or the zero byte is lacking, the
    // text is taken as plain and returned unchanged.
    const struct { QByteArray text; QString expected; } cases[] = {
        {"en111" + b64 + "en000", "secret"},
        {"EN111" + b64 + "EN000", "secret"},
        {"en111en000", ""},
        {QByteArray("en\0", 3), ""},
        {QByteArray("EN\0", 3) + b64, "secret"},
        {"en111" + b64, QString::fromLatin1("en111" + b64)},
        {"en" + b64, QString::fromLatin1("en" + b64)},
    };
    for (const auto& c : cases) {
        node.SetRawValue("e", c.text);
        EXPECT_EQ(node.GetStringValue("e"), c.expected) << c.text.toHex().constData();
    }
}

TEST(TextForms, NumberPatterns)
{
    // Rounding comes before trimming: 9.96 with one decimal becomes 10.0 and then "10.", and
    // -1e-12 becomes zero and loses its sign. With no decimals there is no point either, so 0.4
    // ends as empty text.
    const struct { double value; int decimals; const char* text; } cases[] = {
        {1.5, 1, "1.5"}, {3.0, 1, "3."}, {0.04, 1, "."}, {9.96, 1, "10."}, {999.999, 0, "1000"},
        {0.4, 0, ""},    {-2.25, 10, "-2.25"}, {-1e-12, 10, "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextForms::FormatNumber(c.value, c.decimals), QByteArray(c.text)) << c.value;
}

} // namespace
