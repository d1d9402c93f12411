// Keeping the xPL configuration in memory and in its file.
#include "xpl/xpl_config_store.h"

#include "common/private_folder.h"
#include "common/user_name.h"
#include "xpl/xpl_config_rules.h"
#include "xpl/xpl_log.h"
#include "xpl/xpl_names.h"

#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// The stored "format" must equal this, or load() moves the file aside as unexpected content.
constexpr int kFormat = 1;
// One MiB: a larger file is moved aside without being read.
constexpr qint64 kMaxFileSize = 1 << 20;

// Only ever sets `ok` to false, so one flag gathers the failures of many calls. A non-array gives
// an empty list, and a non-string element is still appended, as the text toString() gives it.
QStringList toStringList(const QJsonValue& value, bool* ok) {
    QStringList out;
    if (!value.isArray()) {
        *ok = false;
        return out;
    }
    const QJsonArray array = value.toArray();
    for (const auto& v : array) {
        if (!v.isString()) {
            *ok = false;
        }
        out.append(v.toString());
    }
    return out;
}

// Keeps the valid values of a stored group or filter list, up to `max`; false when any went.
bool keepValid(QStringList& list, QString (*normalized)(QByteArrayView), int max) {
    // Keeps the first `max` values that normalize to something. For example, 18 valid groups keep
    // 16 and return false, and so does one invalid group among 3.
    QStringList kept;
    for (const QString& text : std::as_const(list)) {
        const QString value = normalized(text.toUtf8());
        if (!value.isEmpty() && kept.size() < max) {
            kept.append(value);
        }
    }
    const bool allKept = kept.size() == list.size();
    list = kept;
    return allKept;
}

}  // namespace

XplConfigStore::XplConfigStore(QString filePath) : filePath_(std::move(filePath)) {}

// Nothing is read until this is called. Members are assigned only after the whole file has been
// accepted, so a rejected file leaves them as they were.
void XplConfigStore::load() {
    unreadable_ = false;
    removeLeftoverTemporaries();
    QFile file(filePath_);
    if (!file.exists()) {
        return;
    }
    // Only a permission error leaves the file in place and sets unreadable_. Any other failure to
    // open falls through to the isOpen test below and moves the file aside.
    if (!file.open(QIODevice::ReadOnly) && errno == EACCES) {
        // Its content may be sound: moved aside, every setting would be lost.
        const QString name = userName(::geteuid());
        error_ = QStringLiteral(
                     "cannot read %1 (%2); it must be readable by %3, who runs the "
                     "program: chown %3 %1")
                     .arg(filePath_, file.errorString(), name);
        unreadable_ = true;
        return;
    }
    if (!file.isOpen() || file.size() > kMaxFileSize) {
        moveAside(file.errorString());
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    const QJsonObject root = doc.object();
    // Starts false on a JSON error, a non-object root or another format. The item loop then stops
    // at its first bad entry.
    bool ok = parseError.error == QJsonParseError::NoError && doc.isObject() &&
              root.value(u"format").toInt() == kFormat;
    const QJsonObject items = root.value(u"items").toObject();
    QHash<QString, QStringList> values;
    for (auto it = items.begin(); ok && it != items.end(); ++it) {
        // Names are lower-cased, so two keys that differ only in case end as one, the last
        // iterated.
        values.insert(it.key().toLower(), toStringList(it.value(), &ok));
    }
    // A missing "group" or "filter" key becomes an empty array here, so it gives an empty list
    // rather than a failure.
    const QStringList groupList = toStringList(root.value(u"group").toArray(), &ok);
    const QStringList filterList = toStringList(root.value(u"filter").toArray(), &ok);
    if (!ok) {
        moveAside(parseError.error != QJsonParseError::NoError
                      ? parseError.errorString()
                      : QStringLiteral("unexpected content"));
        return;
    }
    source = root.value(u"source").toString().toLower();
    renamedFrom = root.value(u"renamedFrom").toString().toLower();
    interval = root.value(u"interval").toInt();
    groups = groupList;
    filters = filterList;
    // Every stored item waits in undeclared_. Items already declared take theirs now, and the rest
    // wait for declare().
    undeclared_ = values;
    // The interval is checked only when the file holds one, so an absent interval stays 0, meaning
    // none stored.
    validateStandardValues(root.contains(u"interval"));
    for (Item& item : items_) {
        adoptStoredValues(item);
    }
}

// The same rules as for a configuration tool's values: what breaks them falls
// back to its default and the rest is kept.
void XplConfigStore::validateStandardValues(bool intervalStored) {
    QStringList invalid;
    // Pointers to both fields let one loop check them, and the pointer comparison names the one
    // that failed.
    for (QString* id : {&source, &renamedFrom}) {
        if (!id->isEmpty() && !xpl::isValidSource(id->toUtf8())) {
            invalid.append(id == &source ? QStringLiteral("source")
                                         : QStringLiteral("renamedFrom"));
            id->clear();
        }
    }
    if (intervalStored && !xpl::isValidInterval(interval)) {
        invalid.append(QStringLiteral("interval"));
        interval = 0;
    }
    if (!keepValid(groups, xpl::normalizedGroup, xpl::kMaxGroups)) {
        invalid.append(QStringLiteral("group"));
    }
    if (!keepValid(filters, xpl::normalizedFilter, xpl::kMaxFilters)) {
        invalid.append(QStringLiteral("filter"));
    }
    if (!invalid.isEmpty()) {
        qCWarning(lcXpl).noquote()
            << "xPL settings file" << filePath_ << "holds invalid"
            << invalid.join(QStringLiteral(", ")) << "values; using the defaults for those";
    }
}

void XplConfigStore::adoptStoredValues(Item& item) {
    if (!undeclared_.contains(item.name)) {
        return;
    }
    // Taking the values out of undeclared_ means save() writes them only through the item. A
    // rejected single-valued value is therefore dropped from the file at the next save unless the
    // item is stored anyway.
    QStringList values = undeclared_.take(item.name);
    // For example, maxValues 4 with 5 stored values keeps the first 4 and warns. A multi-valued
    // item is still adopted, while a single-valued one keeps its default.
    bool valid = values.size() <= item.maxValues;
    values = values.mid(0, item.maxValues);
    for (QString& value : values) {
        if (!xpl::isAcceptableItemValue(value, item.maxValues)) {
            value.clear();  // an empty position: it keeps the others in their places
            valid = false;
        }
    }
    if (!valid) {
        qCWarning(lcXpl).noquote() << "xPL settings file" << filePath_ << "holds invalid"
                                   << item.name << "values; using the defaults for those";
        if (item.maxValues == 1) {
            return;  // the program's default stays
        }
    }
    item.values = values;
    item.stored = true;
}

// A crash between creating and renaming the temporary file of save() leaves it behind.
void XplConfigStore::removeLeftoverTemporaries() {
    const QFileInfo info(filePath_);
    if (info.fileName().isEmpty()) {
        return;
    }
    // Matches the file's name, a dot and six letters or digits, the shape of save()'s temporary
    // names. Any such sibling is removed, whatever wrote it.
    const QString prefix = info.fileName() + u'.';
    const QStringList names = info.dir().entryList({prefix + QStringLiteral("??????")},
                                                   QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QStringView suffix = QStringView(name).sliced(prefix.size());
        const bool temporary = std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
            return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        });
        const QString path = info.dir().filePath(name);
        if (temporary && QFile::remove(path)) {
            qCInfo(lcXpl).noquote()
                << "Removed" << path << "(xPL settings left half-written by an earlier run)";
        }
    }
}

void XplConfigStore::moveAside(const QString& why) {
    // If an earlier ".corrupt" file exists, a UTC timestamp with milliseconds is appended so it is
    // not overwritten.
    QString target = filePath_ + QStringLiteral(".corrupt");
    if (QFile::exists(target)) {
        target += QDateTime::currentDateTimeUtc().toString(u"-yyyyMMddhhmmsszzz");
    }
    // When the rename fails, the file stays where it is and movedAside_ keeps its earlier value.
    if (QFile::rename(filePath_, target)) {
        movedAside_ = target;
        qCWarning(lcXpl).noquote() << "xPL settings file" << filePath_ << "is unreadable (" << why
                                   << "); moved it to" << target << "and using defaults";
    } else {
        qCWarning(lcXpl).noquote() << "xPL settings file" << filePath_ << "is unreadable (" << why
                                   << ") and could not be moved aside; using defaults";
    }
}

bool XplConfigStore::save() {
    QJsonObject items;
    // Values of undeclared items are written back first, so items that a later run declares still
    // find them. Declared items are written only when stored, so start-up defaults never reach the
    // file.
    for (auto it = undeclared_.cbegin(); it != undeclared_.cend(); ++it) {
        items.insert(it.key(), QJsonArray::fromStringList(it.value()));
    }
    for (const Item& item : items_) {
        if (item.stored) {
            items.insert(item.name, QJsonArray::fromStringList(item.values));
        }
    }
    QJsonObject root{{QStringLiteral("format"), kFormat}, {QStringLiteral("items"), items}};
    if (!source.isEmpty()) {
        root.insert(u"source", source);
    }
    if (!renamedFrom.isEmpty()) {
        root.insert(u"renamedFrom", renamedFrom);
    }
    // An interval of 0 is left out, and load() then reads it back as none stored. Groups and
    // filters are always written, even when empty.
    if (interval > 0) {
        root.insert(u"interval", interval);
    }
    root.insert(u"group", QJsonArray::fromStringList(groups));
    root.insert(u"filter", QJsonArray::fromStringList(filters));
    const QByteArray bytes = QJsonDocument(root).toJson();

    const QFileInfo info(filePath_);
    if (QString folderError; !makePrivateFolder(info.absolutePath(), &folderError)) {
        error_ = folderError + QStringLiteral(" for ") + info.absoluteFilePath();
        return false;
    }
    // A temporary file is created owner-only (0600), so the password is never readable by others.
    QTemporaryFile temp(info.absoluteFilePath() + QStringLiteral(".XXXXXX"));
    // Until the rename succeeds, destroying `temp` removes the half-written file, and the old file
    // stays intact.
    temp.setAutoRemove(true);
    // fsync before the rename, so the new name never points to content not yet on disk.
    if (!temp.open() || temp.write(bytes) != bytes.size() || !temp.flush() ||
        ::fsync(temp.handle()) != 0) {
        // The temporary's name is empty when it could not be created: name the file itself.
        error_ =
            QStringLiteral("cannot write %1: %2").arg(info.absoluteFilePath(), temp.errorString());
        return false;
    }
    // std::rename replaces the existing file in one step, which QFile::rename, refusing an
    // existing target, would not.
    if (std::rename(QFile::encodeName(temp.fileName()).constData(),
                    QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        error_ = QStringLiteral("cannot replace %1: %2")
                     .arg(info.absoluteFilePath(), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // The temporary name no longer exists after the rename, so nothing is to be removed.
    temp.setAutoRemove(false);
    error_.clear();
    return true;
}

void XplConfigStore::declare(const QString& name, const QString& kind, int maxValues) {
    const QString key = name.toLower();
    Item* existing = find(key);
    // Declaring a name again updates that item's kind and maximum in place instead of adding a
    // second item.
    Item& item = existing != nullptr ? *existing : items_.emplace_back();
    item.name = key;
    item.kind = kind.toLower();
    // Clamped to 1–16: a maxValues of 0 gives 1, and 20 gives 16.
    item.maxValues = qBound(1, maxValues, 16);
    // Values stored in an earlier run are adopted only once the item's maximum is known.
    adoptStoredValues(item);
}

const XplConfigStore::Item* XplConfigStore::item(QStringView name) const {
    // Shares find()'s lookup; nothing is modified through the cast.
    return const_cast<XplConfigStore*>(this)->find(name);
}

// A linear, case-insensitive scan. Returns null for an undeclared name, which callers must handle.
XplConfigStore::Item* XplConfigStore::find(QStringView name) {
    // Read on every scan: compared without making a lower-case copy of the name.
    for (Item& item : items_) {
        if (name.compare(item.name, Qt::CaseInsensitive) == 0) {
            return &item;
        }
    }
    return nullptr;
}

QString XplConfigStore::value(QStringView name, int index) const {
    const Item* it = item(name);
    if (it == nullptr) {
        return {};
    }
    if (it->maxValues == 1) {
        // A single-valued item answers at index 0 and 1 alike, so value(name, 1) gives its only
        // value. Any other index, an unknown name or a position past the end gives an empty
        // string.
        return (index == 0 || index == 1) ? it->values.value(0) : QString();
    }
    return it->values.value(index);
}

void XplConfigStore::setValues(QStringView name, const QStringList& values, bool stored) {
    Item* it = find(name);
    if (it == nullptr) {
        return;
    }
    // Extra values are cut, for example 20 given to a 16-valued item keep the first 16. An unknown
    // name changes nothing.
    it->values = values.mid(0, it->maxValues);
    // `stored` only ever turns on, so a later unstored set, such as a default, cannot stop values
    // already kept from being saved.
    it->stored = it->stored || stored;
}
