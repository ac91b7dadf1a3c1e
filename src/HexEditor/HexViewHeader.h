// The column header above a hex view, drawn by the view's core.
#ifndef HEXEDITOR_HEXVIEWHEADER_H
#define HEXEDITOR_HEXVIEWHEADER_H

#include <QWidget>

class HexEditorCoreQT;

class HexViewHeader : public QWidget
{
    Q_OBJECT

public:
    explicit HexViewHeader(QWidget *parent = nullptr);
    void setHexEditorCore(HexEditorCoreQT *core);
    // Sets the font and fixes the height to 1.5 font heights.
    void setHeaderFont(const QFont &font);

public Q_SLOTS:
    void redrawHeader();
    void slotBytesPerLineChanged(int bytesPerLine);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    HexEditorCoreQT *core_ = nullptr;
};

#endif
