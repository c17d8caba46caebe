#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orlamere"));
    QApplication::setApplicationVersion(QStringLiteral(ORLAMERE_VERSION));
    return 0;
}
