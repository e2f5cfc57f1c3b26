// SPDX-License-Identifier: MIT
// TImage: paints its picture centred at the largest size that fits; a click is press and release.
#include "app/Image.h"

#include <QMouseEvent>
#include <QPainter>

TImage::TImage(QWidget* parent) : QWidget(parent) {
    // Transparent: the parent shows through wherever the picture does not cover.
    setAttribute(Qt::WA_TranslucentBackground);
}

void TImage::setPicture(const QPixmap& picture) {
    m_picture = picture;
    update();
}

void TImage::paintEvent(QPaintEvent*) {
    if (m_picture.isNull()) {
        return;
    }
    QSize size = m_picture.deviceIndependentSize().toSize();
    size.scale(this->size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, m_picture);
}

void TImage::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void TImage::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click) {
        Q_EMIT clicked();
    }
}
