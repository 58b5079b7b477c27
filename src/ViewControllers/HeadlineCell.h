// The main window's headline above the task list: a large single-line title (the list being shown).
#pragma once

#include <QLabel>

class HeadlineCell : public QLabel
{
    Q_OBJECT
public:
    explicit HeadlineCell(QWidget *parent = nullptr)
        : QLabel(parent)
    {
        QFont headline = font();
        headline.setPixelSize(20);
        setFont(headline);
        setTextFormat(Qt::PlainText);
    }
};
