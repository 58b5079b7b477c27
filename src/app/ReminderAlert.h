// The reminder check's alert: the text of the due tasks in a dialog that always fits the screen. However many
// tasks are due, the list scrolls inside the dialog and its OK button stays in view.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QScrollArea;

class ReminderAlert : public QDialog
{
    Q_OBJECT
public:
    explicit ReminderAlert(const QString &text, QWidget *parent = nullptr);

    QString text() const;
    QLabel *textLabel() const { return m_text; }
    QScrollArea *scrollArea() const { return m_scroll; }
    QPushButton *okButton() const { return m_ok; }

    // Shows text and returns when the user has dismissed it.
    static void showModal(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fitToScreen();

    QLabel *m_text;
    QScrollArea *m_scroll;
    QPushButton *m_ok;
};
