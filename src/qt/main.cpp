#include "qt/KestroApplication.h"
#include "qt/TForm1.h"
#include "process/StandardDescriptors.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fontconfig/fontconfig.h>
#include <string>
#include <sys/stat.h>
#include <cstring>
#include <system_error>
#include <thread>

namespace kestro {

// With no session bus in sight (no address given, none at $XDG_RUNTIME_DIR/bus) no screen reader
// can be listening, yet the accessibility bridge would have libdbus run dbus-launch to start one
// and wait for it at start-up (most of the start under a bare X server). Tell libdbus there is none.
void noBusAutolaunch()
{
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR")) {
        struct stat st {};
        if (::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
}

// The font configuration that the window's first text needs (every configuration file parsed,
// every font cache read) is read on a thread of its own while the window loads its display
// plugin and connects to the display, which it spends mostly waiting for the server.
class FontConfigWarmUp {
public:
    FontConfigWarmUp()
    {
        // The reading looks at the environment and at the locale. A start notice from the
        // desktop's launcher is taken out of the environment as the window connects to the
        // display: with one given, the configuration is read in the window's own time instead.
        if (std::getenv("DESKTOP_STARTUP_ID"))
            return;
        // The application object sets the locale from the environment as it starts; it is set
        // here first, so that it stays the same while the thread reads numbers in its notation.
        std::setlocale(LC_ALL, "");
        try {
            thread_ = std::thread([] { FcInit(); });
        } catch (const std::system_error&) {
            // No thread to spare: the window reads it when it first needs it.
        }
    }
    ~FontConfigWarmUp()
    {
        if (thread_.joinable())
            thread_.join();
    }
    FontConfigWarmUp(const FontConfigWarmUp&) = delete;
    FontConfigWarmUp& operator=(const FontConfigWarmUp&) = delete;

private:
    std::thread thread_;
};

} // namespace kestro

int main(int argc, char** argv)
{
    kestro::openStandardDescriptors();
    // Answered before any window or display is touched.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--version") || !std::strcmp(argv[i], "-V")) {
            std::printf("kestro %s\n", KESTRO_VERSION);
            return 0;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("Usage: kestro [--help] [--version] [Qt options]\n\n"
                        "Opens the Kestro window: reads, verifies and programs one-time-programmable\n"
                        "memory chips through the Kelva-2 USB programmer. KESTRO_DRIVES chooses the\n"
                        "disks to search (sim=PATH: the emulated programmer with its chip in PATH);\n"
                        "KESTRO_LOG_ECHO=1 copies every log line to standard error.\n");
            return 0;
        }
    }
    kestro::noBusAutolaunch();
    kestro::FontConfigWarmUp fonts;
    KestroApplication app(argc, argv);
    TForm1 form;
    app.onError = [&form](const QString& msg) { form.showDefaultError(msg); };
    form.show();
    return app.exec();
}
