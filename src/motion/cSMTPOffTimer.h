// The off timer of one SMTP motion unit: one shot, 10000 ms, restarted by each alarm of its camera.
#pragma once

#include "app/iCamInterface.h"

#include <QObject>
#include <QTimer>

#include <memory>

class cSMTPOffTimer : public QObject
{
    Q_OBJECT
public:
    explicit cSMTPOffTimer(const CamRef& camera, double unitID);

    // The camera whose unit it switches off; it does nothing once the camera is gone.
    std::weak_ptr<iCamInterface> parentCam;
    // The key it is stored under in the pending offs.
    double unitID;

    // Starts the full period anew.
    void Restart();
    void Stop() { timer_.stop(); }
    bool IsActive() const { return timer_.isActive(); }
    void Retire() { timer_.stop(); timer_.disconnect(); }

private:
    QTimer timer_;
};
