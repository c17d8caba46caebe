// Plants a password in a URL inside arbitrary text, in each place a URL carries one, raw or percent-encoded,
// and fails when any piece of it of four characters is left by URLSecrets::Hidden.
// Input: a byte choosing the place and form, then the text before the URL, the password and the text after
// it, split at the first two zero bytes.
// Run: build/fuzz/fuzz/fuzz_url_secrets -close_fd_mask=2 fuzz/corpus/url_secrets
#include "base/URLSecrets.h"

#include <QUrl>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QString encoded(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// The URL with the password in the chosen place.
QString planted(int place, const QString& password)
{
    switch (place) {
    case 0:
        return QStringLiteral("rtsp://admin:") + password + QStringLiteral("@cam.local:554/live");
    case 1:
        return QStringLiteral("rtsp://cam.local:554/live?user=admin&password=") + password;
    case 2:
        return QStringLiteral("rtsp://cam.local/live?channel=1&pwd=") + password + QStringLiteral("&stream=0");
    case 3:
        return QStringLiteral("rtsp://cam.local/user=admin&password=") + password + QStringLiteral("&channel=1");
    case 4:
        return QStringLiteral("rtsp://cam.local/live/token=") + password;
    case 5:
        return QStringLiteral("rtsp://cam.local/live?") + password;
    default:
        return QStringLiteral("rtsp://cam.local/live#") + password;
    }
}

constexpr int kPlaces = 7;

QStringList piecesOf(const QString& secret)
{
    QStringList pieces;
    for (qsizetype i = 0; i + 4 <= secret.size(); ++i)
        pieces << secret.mid(i, 4);
    return pieces;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0];
    QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1)).split('\0');
    if (parts.size() < 3)
        return 0;
    const QString before = QString::fromUtf8(parts[0]);
    QString password = QString::fromUtf8(parts[1]);
    const QString after = QString::fromUtf8(parts.mid(2).join('\0'));
    // Typed into one line: no line breaks.
    password.remove(QLatin1Char('\n'));
    password.remove(QLatin1Char('\r'));
    const int place = (mode & 0x7f) % kPlaces;
    // A whole query with an "=" in it names a parameter: no secret's place.
    if (password.size() < 4 || (place == 5 && password.contains(QLatin1Char('='))))
        return 0;

    const bool percentEncoded = mode & 0x80;
    const QString typed = percentEncoded ? encoded(password) : password;
    QString url = planted(place, typed);
    const bool urlEncoded = (mode >> 3) % 5 == 4; // the whole URL as another's parameter
    if (urlEncoded)
        url = QStringLiteral("next=") + encoded(url);
    // A whole query is a parameter until text glued to it adds an "=": a space ends it.
    const QString gap = place == 5 ? QStringLiteral(" ") : QString();
    const QString text = before + url + gap + after;
    const QString hidden = URLSecrets::Hidden(text);

    // A piece the text shows without the password, or the rules' output of such a text, is no leak.
    const QString placeholder(typed.size(), QChar(0x2400));
    QString neutralURL = planted(place, placeholder);
    if (urlEncoded)
        neutralURL = QStringLiteral("next=") + encoded(neutralURL);
    const QString neutral = before + neutralURL + gap + after;
    const QString neutralHidden = URLSecrets::Hidden(neutral);
    QStringList secrets{password, typed};
    if (urlEncoded)
        secrets << encoded(typed);
    for (const QString& secret : secrets)
        for (const QString& piece : piecesOf(secret))
            if (hidden.contains(piece) && !neutral.contains(piece) && !neutralHidden.contains(piece)) {
                std::fprintf(stderr, "piece \"%s\" of \"%s\" left in \"%s\"\n", qPrintable(piece), qPrintable(secret),
                             qPrintable(hidden));
                std::abort();
            }
    return 0;
}
