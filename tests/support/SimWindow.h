// The real window on a list of drives (kestro-sim's block devices and the like), its message
// boxes collected instead of shown, for the end-to-end tests.
#pragma once
#include "qt/TForm1.h"
#include "link/DriveCatalog.h"

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

inline std::unique_ptr<TForm1> openWindowOn(const std::vector<std::string>& drives,
                                            std::unique_ptr<kestro::SystemCatalog>& catalog,
                                            std::vector<BoxRequest>& boxes)
{
    catalog = std::make_unique<kestro::SystemCatalog>(drives);
    TForm1::Config c;
    c.catalog = catalog.get();
    c.platform = "linux";
    c.showBox = [&boxes](const BoxRequest& b) { boxes.push_back(b); };
    auto w = std::make_unique<TForm1>(c);
    w->show();
    QCoreApplication::processEvents();
    return w;
}
