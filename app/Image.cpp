// SPDX-License-Identifier: MIT
// TImage: paints its artwork centred at the largest size that fits; a click is press and release.
#include "app/Image.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>

TImage::TImage(QWidget* parent) : QWidget(parent), m_renderer(new QSvgRenderer(this)) {
    // Transparent: the parent shows through wherever the picture does not cover.
    setAttribute(Qt::WA_TranslucentBackground);
}

TImage::~TImage() = default;

void TImage::setSource(const QString& source) {
    m_source = source;
    if (!m_renderer->load(source)) {
        m_renderer->load(QByteArray());
    }
    update();
}

QPixmap TImage::picture(qreal devicePixelRatio) const {
    if (!m_renderer->isValid()) {
        return {};
    }
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : devicePixelRatioF();
    QPixmap pixmap(m_renderer->defaultSize() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    m_renderer->render(&painter, QRectF(QPointF(), m_renderer->defaultSize()));
    return pixmap;
}

void TImage::paintEvent(QPaintEvent*) {
    if (!m_renderer->isValid()) {
        return;
    }
    QSizeF size = m_renderer->defaultSize();
    size.scale(this->size(), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2),
                        size);
    // Drawn as vectors straight onto the widget, at whatever density the screen has.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    m_renderer->render(&painter, target);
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
