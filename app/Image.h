// SPDX-License-Identifier: MIT
// TImage: a clickable picture, scaled to fit with its proportions kept and centred.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class QSvgRenderer;

// The picture is scalable artwork (SVG), drawn afresh at the screen's pixel density, so it stays
// sharp at any scale.
class TImage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString source READ source WRITE setSource)

public:
    explicit TImage(QWidget* parent = nullptr);
    ~TImage() override;

    QString source() const { return m_source; }
    // A resource or file path of SVG artwork; a path that does not load leaves no picture.
    void setSource(const QString& source);

    // The artwork at its own size, drawn for a screen of the given pixel density (the widget's
    // own by default); null when there is no picture.
    QPixmap picture(qreal devicePixelRatio = 0) const;

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_source;
    QSvgRenderer* m_renderer;
    bool m_pressed = false;
};
