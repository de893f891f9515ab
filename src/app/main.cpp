/*
 * Creates the QApplication first, then returns runApplication's result as the exit code.
 */
#include "app/ApplicationMain.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return plenar::runApplication();
}
