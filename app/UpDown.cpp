// SPDX-License-Identifier: MIT
// TUpDown: arrow buttons and keys step the position; the associated edit box shows it.
#include "app/UpDown.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <algorithm>
#include <cstdint>
#include <limits>

TUpDown::TUpDown(QWidget* parent)
    : QWidget(parent), m_up(new QToolButton(this)), m_down(new QToolButton(this)) {
    for (QToolButton* button : {m_up, m_down}) {
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setIconSize(QSize(7, 7));
    }
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    connect(m_up, &QToolButton::clicked, this, [this] { Step(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { Step(-1); });
    setFocusPolicy(Qt::NoFocus);
}

void TUpDown::setMinimum(int value) {
    m_minimum = std::clamp<int>(value, std::numeric_limits<int16_t>::min(),
                                std::numeric_limits<int16_t>::max());
    m_maximum = std::max(m_maximum, m_minimum);
    setPosition(m_position);
}

void TUpDown::setMaximum(int value) {
    m_maximum = std::clamp<int>(value, std::numeric_limits<int16_t>::min(),
                                std::numeric_limits<int16_t>::max());
    m_minimum = std::min(m_minimum, m_maximum);
    setPosition(m_position);
}

void TUpDown::setPosition(int value) {
    const int position = std::clamp(value, m_minimum, m_maximum);
    const bool changed = position != m_position;
    m_position = position;
    ShowPosition();
    if (changed) {
        Q_EMIT positionChanged(m_position);
    }
}

void TUpDown::setAssociate(QLineEdit* edit) {
    if (m_associate) {
        m_associate->removeEventFilter(this);
        m_associate->disconnect(this);
    }
    m_associate = edit;
    if (!edit) {
        return;
    }
    // Digits only, with room for a sign; the position itself is clamped.
    edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]{0,5}")), edit));
    edit->installEventFilter(this);
    connect(edit, &QLineEdit::textEdited, this, &TUpDown::TextEdited);
    connect(edit, &QLineEdit::editingFinished, this, &TUpDown::ShowPosition);
    ShowPosition();
}

bool TUpDown::eventFilter(QObject* watched, QEvent* event) {
    // Whatever takes the focus away, the box then shows the number in use.
    if (watched == m_associate && event->type() == QEvent::FocusOut) {
        ShowPosition();
    }
    if (watched == m_associate && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TUpDown::resizeEvent(QResizeEvent*) {
    const int upper = height() / 2;
    m_up->setGeometry(0, 0, width(), upper);
    m_down->setGeometry(0, upper, width(), height() - upper);
}

void TUpDown::Step(int delta) {
    setPosition(m_position + delta);
}

void TUpDown::TextEdited(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok) {
        return; // an empty or partial number keeps the last position
    }
    const int position = std::clamp(value, m_minimum, m_maximum);
    if (position != m_position) {
        m_position = position;
        Q_EMIT positionChanged(m_position);
    }
}

void TUpDown::ShowPosition() {
    if (m_associate) {
        const QString text = QString::number(m_position);
        if (m_associate->text() != text) {
            m_associate->setText(text);
        }
    }
}
