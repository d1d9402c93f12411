#include "app/config_request.h"

#include "xpl/udp_xpl_component.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace ConfigRequest {

namespace {

QJsonArray linesToJson(const XplBodyLines& lines) {
    QJsonArray array;
    for (const auto& [name, value] : lines) {
        array.append(QJsonArray{QString::fromUtf8(name), QString::fromUtf8(value)});
    }
    return array;
}

XplBodyLines linesFromJson(const QJsonArray& array) {
    XplBodyLines lines;
    for (const auto& line : array) {
        const QJsonArray pair = line.toArray();
        lines.append({pair.at(0).toString().toUtf8(), pair.at(1).toString().toUtf8()});
    }
    return lines;
}

// Every line a [name, value] pair of strings, the name not empty: anything
// else is refused whole, never applied in part.
bool isWellFormed(const QJsonArray& array) {
    return !array.isEmpty() && std::all_of(array.begin(), array.end(), [](const QJsonValue& line) {
        const QJsonArray pair = line.toArray();
        return line.isArray() && pair.size() == 2 && pair.at(0).isString() &&
               !pair.at(0).toString().isEmpty() && pair.at(1).isString();
    });
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

QByteArray setRequest(const XplBodyLines& body) {
    return compact({{QStringLiteral("set"), linesToJson(body)}});
}

QByteArray listRequest() {
    return compact({{QStringLiteral("list"), true}});
}

QByteArray answer(const QByteArray& request, UdpXplComponent& xpl) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request, &error);
    const QJsonObject object = doc.object();
    const bool set = object.size() == 1 && isWellFormed(object.value(u"set").toArray());
    const bool list = object.size() == 1 && object.value(u"list") == QJsonValue(true);
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !(set || list)) {
        return compact(
            {{QStringLiteral("error"), QStringLiteral("malformed request; nothing changed")}});
    }
    if (set) {
        const QStringList refused =
            xpl.configureLocally(linesFromJson(object.value(u"set").toArray()));
        return compact({{QStringLiteral("refused"), QJsonArray::fromStringList(refused)}});
    }
    const QList<XplBodyLines> items = xpl.currentConfiguration();
    QJsonArray array;
    for (const XplBodyLines& item : std::as_const(items)) {
        array.append(linesToJson(item));
    }
    return compact({{QStringLiteral("items"), array}});
}

std::optional<Reply> parseReply(const QByteArray& reply) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    Reply parsed;
    parsed.error = doc.object().value(u"error").toString();
    const QJsonArray refused = doc.object().value(u"refused").toArray();
    for (const auto& what : refused) {
        parsed.refused.append(what.toString());
    }
    const QJsonArray items = doc.object().value(u"items").toArray();
    for (const auto& item : items) {
        parsed.items.append(linesFromJson(item.toArray()));
    }
    return parsed;
}

}  // namespace ConfigRequest
