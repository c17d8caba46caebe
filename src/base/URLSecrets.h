// The one way a URL is written anywhere: any text that may quote one (a log line, a status, a library's
// message) loses the user information, the query's values and the fragment of every URL in it, plain or
// percent-encoded, since cameras take passwords in each of those places.
#pragma once

#include <QString>

namespace URLSecrets {

// The text with every URL in it ("scheme://...", or "scheme%3A%2F%2F..." percent-encoded) stripped of its
// user information ("user:password@" up to the last "@" of its authority), the values of its query's
// parameters (a parameter without "=" goes whole) and its fragment. Text that quotes no URL is unchanged.
QString Hidden(const QString& text);

} // namespace URLSecrets
