// Gives the movies a crash left under their temporary names their final names, on a thread of its own so
// that a large recordings folder never holds up start-up.
#pragma once

#include <QThread>

#include <filesystem>

class cLeftoverMovieThread : public QThread
{
    Q_OBJECT
public:
    explicit cLeftoverMovieThread(std::filesystem::path root, QObject* parent = nullptr);
    // Asks a scan still going to stop at its next file and waits for it.
    ~cLeftoverMovieThread() override;

    // Starts one scan of the recordings root, ended and released by itself.
    static cLeftoverMovieThread* Start(const std::filesystem::path& root);

protected:
    void run() override;

private:
    std::filesystem::path root_;
};
