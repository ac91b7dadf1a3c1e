// The external components linked into the program, each with the version in
// use: read from the library at run time where it offers that, otherwise
// the version it was built against.
#ifndef APPLICATION_COMPONENTVERSIONS_H
#define APPLICATION_COMPONENTVERSIONS_H

#include <QList>
#include <QString>

struct ComponentVersion {
    QString name;
    QString version;
};

QList<ComponentVersion> LinkedComponentVersions();

#endif
