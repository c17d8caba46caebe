// The secrets of the cameras the program knows (their user names, passwords, and their URLs' values), each
// hidden by value from every text URLSecrets::Hidden passes: a password quoted by a library away from its
// URL, or in a shape no URL rule can tell, goes all the same. Any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace KnownSecrets {

// Values shorter than this are left to the URL rules alone: hidden by value, "1" or "on" would blank
// ordinary words and numbers all over every line, and a password that short guards nothing anyway.
constexpr qsizetype kShortest = 3;

// The owner's secrets from now on, in place of those it had; each as given, percent-decoded, and
// percent-encoded (either letter case of the escapes).
void Set(const void* owner, const QStringList& values);
// The owner has none any more (a camera deleted).
void Drop(const void* owner);

// The text with every known secret taken out; unchanged when it carries none.
QString Hidden(const QString& text);

} // namespace KnownSecrets
