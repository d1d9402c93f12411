#include "app/config_request.h"

#include "xpl/udp_xpl_component.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
    const QJsonObject object = QJsonDocument::fromJson(request).object();
    if (object.value(u"set").isArray()) {
        const QStringList refused =
            xpl.configureLocally(linesFromJson(object.value(u"set").toArray()));
        return compact({{QStringLiteral("refused"), QJsonArray::fromStringList(refused)}});
    }
    QList<XplBodyLines> items = xpl.currentConfiguration();
    maskPassword(items);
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

void maskPassword(QList<XplBodyLines>& items) {
    for (XplBodyLines& item : items) {
        for (auto& [name, value] : item) {
            if (name == "password" && !value.isEmpty()) {
                value = kPasswordMask;
            }
        }
    }
}

}  // namespace ConfigRequest
