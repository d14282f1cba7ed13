#pragma once
// The info window: the program's version in the caption, the author, the distributor,
// the contact and support e-mail addresses and the home page. Created hidden at
// program start with the main window as parent; the main window's menu shows it, not
// modally. Closing it only hides it.

#include "engine/uInterfaces.h"

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QPointer>

#include <memory>

class QFrame;
class QGroupBox;
class QPushButton;
class TClickPanel;
class TShape;

class TFormInfo : public QDialog {
    Q_OBJECT
public:
    // aMainForm: the main window, over whose centre the window stands when shown.
    explicit TFormInfo(QWidget* aMainForm = nullptr);
    ~TFormInfo() override;

    // Shows the window, not modally, and brings it to the front; the caption is built
    // anew from the program's file version.
    void Show();

    // Event handlers; aSender is the control that raised the event.
    void FormCreate(QObject* aSender);
    void FormShow(QObject* aSender);
    // The support and the contact panel: opens "mailto: " + the clicked panel's caption.
    void Panel2Click(QObject* aSender);
    // The home-page panel: opens "https://" + its caption.
    void Panel3Click(QObject* aSender);
    // The hidden spot in the lower right corner: the change date and the implementer.
    void Panel_EntwClick(QObject* aSender);
    void ButtonEndeClick(QObject* aSender);

    // The caption for a four-part program version: "VarnUpdateAll 1.6.0 (Build 75)".
    static QString CaptionForVersion(const QString& aVersion);

    // The controls, named as their object names.
    QFrame* Panel1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QGroupBox* GroupBox5 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* LabelSimulationen = nullptr;
    TClickPanel* Panel2 = nullptr;
    TClickPanel* Panel3 = nullptr;
    TClickPanel* Panel4 = nullptr;
    TClickPanel* Panel_Entw = nullptr;
    TShape* Shape1 = nullptr;
    TShape* Shape2 = nullptr;
    TShape* Shape3 = nullptr;
    TShape* Shape4 = nullptr;
    QPushButton* ButtonEnde = nullptr;

protected:
    void showEvent(QShowEvent* aEvent) override;

private:
    void BuildControls();
    void PlaceOverMainForm();

    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IProgrammVersion> FProgrammVersion;
};

// A panel with a raised bevel whose caption is its text; a click with the left mouse
// button calls its handler.
class TClickPanel : public QLabel {
    Q_OBJECT
public:
    explicit TClickPanel(QWidget* aParent = nullptr);

Q_SIGNALS:
    void Clicked(QObject* aSender);

protected:
    void mouseReleaseEvent(QMouseEvent* aEvent) override;
};

// A filled rectangle with an outline, drawn in the given colours.
class TShape : public QWidget {
    Q_OBJECT
public:
    TShape(const QColor& aBrush, const QColor& aPen, QWidget* aParent = nullptr);

protected:
    void paintEvent(QPaintEvent* aEvent) override;

private:
    QColor FBrush;
    QColor FPen;
};

// The program's info window; set by the program start, cleared when the window goes.
extern QPointer<TFormInfo> FormInfo;
