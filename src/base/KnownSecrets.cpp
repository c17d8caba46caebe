#include "base/KnownSecrets.h"

#include "base/URLCredentials.h"

#include <QUrl>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace KnownSecrets {

namespace {

struct Table
{
    std::map<const void*, QStringList> byOwner;
    QStringList longestFirst; // every owner's values, each once
};

struct State
{
    std::mutex mutex;
    // Replaced whole on a change: a text being hidden keeps the table it started with, without the lock.
    std::shared_ptr<const Table> current = std::make_shared<const Table>();
};

// Never destroyed: cameras let go of their secrets as they are destroyed, some after the statics are.
State& state()
{
    static auto* all = new State;
    return *all;
}

QStringList formsOf(const QString& value)
{
    QStringList forms{value};
    const QString plain = URLCredentials::PercentDecoded(value);
    forms << plain;
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(plain));
    forms << encoded;
    QString lowerEscapes = encoded;
    for (qsizetype i = 0; i + 2 < lowerEscapes.size(); ++i)
        if (lowerEscapes[i] == QLatin1Char('%')) {
            lowerEscapes[i + 1] = lowerEscapes[i + 1].toLower();
            lowerEscapes[i + 2] = lowerEscapes[i + 2].toLower();
        }
    forms << lowerEscapes;
    return forms;
}

void publish(Table table)
{
    QStringList all;
    for (const auto& [owner, values] : table.byOwner)
        all << values;
    all.removeDuplicates();
    // A longer value goes before any shorter one inside it.
    std::stable_sort(all.begin(), all.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    table.longestFirst = all;
    state().current = std::make_shared<const Table>(std::move(table));
}

} // namespace

void Set(const void* owner, const QStringList& values)
{
    QStringList kept;
    for (const QString& value : values)
        for (const QString& form : formsOf(value))
            if (form.size() >= kShortest)
                kept << form;
    kept.removeDuplicates();
    const std::lock_guard lock(state().mutex);
    Table table = *state().current;
    if (kept.isEmpty())
        table.byOwner.erase(owner);
    else
        table.byOwner[owner] = kept;
    publish(std::move(table));
}

void Drop(const void* owner)
{
    Set(owner, {});
}

QString Hidden(const QString& text)
{
    std::shared_ptr<const Table> table;
    {
        const std::lock_guard lock(state().mutex);
        table = state().current;
    }
    QString result = text;
    // Taking one out may join the pieces around it into one again ("aabcbc"): until none is left.
    for (bool found = true; found;) {
        found = false;
        for (const QString& secret : table->longestFirst)
            if (result.contains(secret)) {
                result.remove(secret);
                found = true;
            }
    }
    return result;
}

} // namespace KnownSecrets
