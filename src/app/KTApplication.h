// The application object: asks the delegate before the program quits, whether by Quit or by closing the last
// window, and runs applicationWillTerminate once when the answer is yes.
#pragma once

#include <QApplication>
#include <QPointer>

class KTApplicationDelegate;

class KTApplication : public QApplication
{
    Q_OBJECT
public:
    KTApplication(int &argc, char **argv);
    ~KTApplication() override;

    void setDelegate(KTApplicationDelegate *delegate);
    KTApplicationDelegate *delegate() const { return m_delegate; }

    // The Quit command: quits when the delegate agrees. Answers whether it quits.
    bool terminate(QObject *sender = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool isLastWindow(const QWidget *window) const;

    QPointer<KTApplicationDelegate> m_delegate;
    bool m_terminating = false;
};
