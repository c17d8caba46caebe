// The one way a URL is written anywhere: any text that may quote one (a log line, a status, a library's
// message) loses the secrets of the cameras the program knows (KnownSecrets) and, for any URL, the user
// information, the query's values, the path's credentials and the fragment, plain or percent-encoded, since
// cameras take passwords in each of those places.
#pragma once

#include <QString>

namespace URLSecrets {

// The text without any known secret, and with every URL in it ("scheme://...", or "scheme%3A%2F%2F..."
// percent-encoded) stripped of its user information (up to the line's last "@", whatever comes before it), the
// values of its query's parameters (a parameter without "=" goes whole), the values of the credentials in its
// path ("/user=admin&password=...": from the first on, the path is read as a query) and its fragment. Where a
// secret may run on past a space or a quote, the rest of the line goes too; where what came before an "@" may
// have been a query, a fragment or a "name=" rather than user information, the URL goes whole with the rest of
// its line. Text that quotes no URL and no known secret is unchanged.
QString Hidden(const QString& text);

} // namespace URLSecrets
