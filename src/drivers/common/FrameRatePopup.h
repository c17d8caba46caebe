// The device windows' frame-rate popup: rows "Max", "4", "3", "2", "1", ".5", ".25"; a row stands for the
// "FPS" the camera paces its requests by, "Max" for -1 (as fast as the camera answers).
#pragma once

#include <QComboBox>

class cFrameRatePopup : public QComboBox
{
    Q_OBJECT
public:
    explicit cFrameRatePopup(QWidget* parent);

    // The row text for a stored "FPS": "MAX" for -1, ".5" for 0.5, "4" for 4 (up to 15 significant digits).
    static QString RowText(double fps);
    // The "FPS" a row's text stands for ("Max" -1, ".25" 0.25).
    static double RateOfRow(const QString& text);

    // Selects the row of a stored "FPS"; a rate no row shows leaves the selection as it was.
    void Select(double fps);
    // The "FPS" of the row selected.
    double Rate() const { return RateOfRow(currentText()); }
};
