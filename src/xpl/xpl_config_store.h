// The xPL configuration: the program's items (kind, number of values, values),
// the standard items (identifier, interval, groups, filters), and their file.
// The file is JSON, written atomically and readable by its owner only, since it
// holds PASSWORD. Only values set at run time (remotely or by the program after
// start) are stored; defaults written at start-up are not, so they never
// override what a configuration tool set in an earlier run.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class XplConfigStore {
  public:
    struct Item {
        QString name;  // lower case
        QString kind;  // "reconf" or "option"
        int maxValues = 1;
        QStringList values;
        bool stored = false;
    };

    explicit XplConfigStore(QString filePath);

    // Reads the file. A missing file leaves everything empty; one we may not
    // read is left as it is (see unreadable()); an unreadable or corrupt one
    // is moved aside (see movedAsidePath()) with a warning. A stored
    // value that breaks the rules of xpl_config_rules.h falls back to its
    // default, with a warning naming the file; the rest is kept. A temporary
    // file that a crashed save() left behind is removed first.
    void load();
    // Writes the file atomically (temporary file, flush, fsync, rename). False
    // with lastError() set when it could not be written; the old file then stays.
    bool save();

    QString filePath() const { return filePath_; }
    QString lastError() const { return error_; }
    QString movedAsidePath() const { return movedAside_; }
    // The file exists but we may not read it (another user's): load() left
    // it alone, lastError() says whose it must be; nothing is to be saved over it.
    bool unreadable() const { return unreadable_; }

    // Declares an item; values stored in an earlier run come back with it.
    void declare(const QString& name, const QString& kind, int maxValues);
    const Item* item(QStringView name) const;  // any letter case
    const QList<Item>& items() const { return items_; }
    // A 16-valued item by position 0-15; a single-valued one at index 0 and 1.
    QString value(QStringView name, int index) const;
    // Replaces an item's values (cut to its maximum); `stored` marks values to keep.
    void setValues(QStringView name, const QStringList& values, bool stored);

    // Marks an item (declared or not yet) as secret: config.current shows it
    // masked, and the mask given back keeps its value (see xpl_config_rules.h).
    void markSecret(const QString& name) { secret_.append(name.toLower()); }
    bool isSecret(QStringView name) const { return secret_.contains(name.toString().toLower()); }

    // The identifier in force, and the one a remote rename replaced (both lower case).
    QString source;
    QString renamedFrom;
    int interval = 0;  // 0: none stored
    QStringList groups;
    QStringList filters;

  private:
    Item* find(QStringView name);
    void validateStandardValues(bool intervalStored);
    void adoptStoredValues(Item& item);
    void removeLeftoverTemporaries();
    void moveAside(const QString& why);

    QString filePath_;
    QString error_;
    QString movedAside_;
    bool unreadable_ = false;
    QList<Item> items_;
    QStringList secret_;                      // lower case
    QHash<QString, QStringList> undeclared_;  // stored values of items not declared (yet)
};
