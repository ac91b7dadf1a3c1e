// Shows the new element panel for a 4-byte number at position 4096 and writes
// its picture; used by scripts/newelementpanel_screenshot.sh under a virtual X server.
//   newelementpanel_screenshot OUTPUT.png
#include <QApplication>
#include <QPixmap>

#include "NewElementPanel.h"
#include "QKorvanithString.h"
#include "kogrammar.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE structure = nullptr;
    STRUCTURE_ELEMENT *element = nullptr;
    QKorvanithString name{QString("Number")};
    if (GrammarCreate(&grammar, nullptr, 0, "screenshot") != RC_SUCCESS ||
        StructureCreate(&structure, grammar, "screenshot", nullptr) != RC_SUCCESS ||
        StructureElementCreate(&element, ELEMENT_NUMBER, name.toHString(), true) != RC_SUCCESS)
        return 1;
    int rc = 0;
    {
        NewElementPanel panel;
        panel.setRequest(ELEMENT_NUMBER, 4, 4096, structure, nullptr, element, 4096);
        panel.show();
        for (int i = 0; i < 20; i++)
            QCoreApplication::processEvents();
        rc = panel.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
    }
    StructureElementDestroy(element);
    StructureDestroy(structure, nullptr);
    GrammarDestroy(grammar, nullptr);
    return rc;
}
