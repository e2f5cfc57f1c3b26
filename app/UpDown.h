// SPDX-License-Identifier: MIT
// TUpDown: a pair of arrow buttons that steps a 16-bit position and shows it in an edit box.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

// The position lives here; the associated edit box shows it and takes typed numbers. A typed
// number counts at once, brought into range; leaving the box rewrites it as the position.
class TUpDown : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int minimum READ minimum WRITE setMinimum)
    Q_PROPERTY(int maximum READ maximum WRITE setMaximum)
    Q_PROPERTY(int position READ position WRITE setPosition)

public:
    explicit TUpDown(QWidget* parent = nullptr);

    int minimum() const { return m_minimum; }
    int maximum() const { return m_maximum; }
    // Always within minimum to maximum, which lie within the 16-bit signed range.
    int position() const { return m_position; }

    void setMinimum(int value);
    void setMaximum(int value);
    void setPosition(int value);
    void setAssociate(QLineEdit* edit);

Q_SIGNALS:
    void positionChanged(int position);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void Step(int delta);
    void TextEdited(const QString& text);
    void ShowPosition();

    int m_minimum = 0;
    int m_maximum = 100;
    int m_position = 0;
    QLineEdit* m_associate = nullptr;
    QToolButton* m_up;
    QToolButton* m_down;
};
