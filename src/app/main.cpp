#include "app/KestroApplication.h"
#include "app/TForm1.h"

int main(int argc, char** argv)
{
    KestroApplication app(argc, argv);
    TForm1 form;
    app.onError = [&form](const QString& msg) { form.showDefaultError(msg); };
    form.show();
    return app.exec();
}
