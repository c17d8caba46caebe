// A camera's URL cut into what a client connects to and the credentials it authenticates with, and the
// values in it that are secrets. Users type passwords with any characters in them ("/", "@", "#", "?",
// quotes, spaces), raw or percent-encoded: the user information runs up to the authority's last "@".
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace URLCredentials {

struct Parts
{
    QString location;         // the URL without its user information, its scheme in lower case
    QString user;             // percent escapes decoded
    QString password;         // percent escapes decoded; empty when the user information has no ":"
    bool hasUserInfo = false; // an "@" ended user information, perhaps empty
};

// The user information ends at the last "@" that a host (and port) follows, unless what comes before it
// would name a host and path rather than a user ("host/live?mail=a@b"): user names carry no "/", "?" or "#".
// A text without "scheme://" is the location whole.
Parts Split(const QString& url);

// The text with its "%XX" escapes decoded, as UTF-8; a "%" that starts none stays as it is ("100%sure").
QString PercentDecoded(const QString& text);

// Names of parameters, in a query or in a path ("user=", "password=", "pwd=", "token=" ...), whose values
// are credentials: any name that contains one of the usual words, in any letter case.
bool IsCredentialName(QStringView name);

// The URL's secrets as written and percent-decoded: the user and password, the path's credential values, the
// fragment, and every query value (a parameter without "=" whole), or with queryValues false those of the
// query's credentials alone.
QStringList SecretsOf(const QString& url, bool queryValues = true);

} // namespace URLCredentials
