#include "app/app_icon.h"

#include <QPainter>
#include <QPixmap>

QIcon appIcon() {
    constexpr int kSize = 16;
    // Bar widths of a made-up code, left to right; spaces between them are 1 pixel.
    constexpr int kBars[] = {1, 2, 1, 1, 2, 1, 1};
    QPixmap pixmap(kSize, kSize);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setPen(QColor(0x20, 0x40, 0x90));
    painter.drawRect(0, 0, kSize - 1, kSize - 1);
    int x = 2;
    for (const int width : kBars) {
        painter.fillRect(x, 3, width, 8, Qt::black);
        x += width + 1;
    }
    painter.fillRect(2, 12, 12, 2, QColor(0xd0, 0x20, 0x20));  // the reader's red scan line
    painter.end();
    return QIcon(pixmap);
}
