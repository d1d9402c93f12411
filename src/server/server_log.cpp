#include "server/server_log.h"

Q_LOGGING_CATEGORY(lcServer, "wedgecast.server", QtInfoMsg)

namespace {

QLoggingCategory::CategoryFilter previousFilter = nullptr;

void withoutRequestDebugLines(QLoggingCategory* category) {
    if (previousFilter != nullptr) {
        previousFilter(category);
    }
    if (qstrncmp(category->categoryName(), "qt.httpserver", 13) == 0) {
        category->setEnabled(QtDebugMsg, false);
    }
}

}  // namespace

void hideRequestDebugLines() {
    if (previousFilter == nullptr) {
        previousFilter = QLoggingCategory::installFilter(withoutRequestDebugLines);
    }
}
